#!/bin/busybox sh
# /init of the amd64 guest: Debian's amd64 kernel with a gpio-sim chip that
# looks like the Pi 3's pin controller (label pinctrl-bcm2835, its 54 line
# names). This kernel has no device tree, so no PWM chip can name its GPIO
# as the backend requires: the start-up checks end at the servos here, and the
# golden session runs on the Pi 3 model (guest-raspi3b.sh).
/bin/busybox --install -s /bin
. /guest-lib.sh
mount_basics
for m in configfs irq_sim gpio-sim; do insmod "/modules/$m.ko" || echo "insmod $m failed" >>"$OUT/notes"; done
mount -t configfs configfs /sys/kernel/config
SIM=/sys/kernel/config/gpio-sim/pi

# No chip labelled like a Pi's pin controller.
run_controller chip-missing

# The chip, with GPIO 19 (wiringPi 24, winch 1's direction) held by another
# consumer, as a hog.
mkdir "$SIM" "$SIM/gpio-bank0"
echo pinctrl-bcm2835 >"$SIM/gpio-bank0/label"
echo 54 >"$SIM/gpio-bank0/num_lines"
# The line names of the Pi 3 B's device tree (gpio-line-names; "-": none).
i=0
for name in ID_SDA ID_SCL SDA1 SCL1 GPIO_GCLK GPIO5 GPIO6 SPI_CE1_N SPI_CE0_N SPI_MISO SPI_MOSI \
  SPI_SCLK GPIO12 GPIO13 TXD1 RXD1 GPIO16 GPIO17 GPIO18 GPIO19 GPIO20 GPIO21 GPIO22 GPIO23 GPIO24 \
  GPIO25 GPIO26 GPIO27 - LAN_RUN_BOOT CTS0 RTS0 TXD0 RXD0 SD1_CLK SD1_CMD SD1_DATA0 SD1_DATA1 \
  SD1_DATA2 SD1_DATA3 PWM0_OUT PWM1_OUT ETH_CLK WIFI_CLK SDA0 SCL0 SMPS_SCL SMPS_SDA SD_CLK_R \
  SD_CMD_R SD_DATA0_R SD_DATA1_R SD_DATA2_R SD_DATA3_R; do
  mkdir "$SIM/gpio-bank0/line$i"
  [ "$name" = - ] || echo "$name" >"$SIM/gpio-bank0/line$i/name"
  i=$((i + 1))
done
[ $i -eq 54 ] || echo "$i line names, not 54" >>"$OUT/notes"
mkdir "$SIM/gpio-bank0/line19/hog"
echo other-program >"$SIM/gpio-bank0/line19/hog/name"
echo output-high >"$SIM/gpio-bank0/line19/hog/direction"
echo 1 >"$SIM/live"
run_controller line-busy

# The free chip, no PWM chip at all.
echo 0 >"$SIM/live"
rmdir "$SIM/gpio-bank0/line19/hog"
echo 1 >"$SIM/live"
start_tracing
run_controller pwm-missing
stop_tracing pwm-missing
cat "$SIM/dev_name" "$SIM/gpio-bank0/chip_name" >"$OUT/pwm-missing/sim-chip"

send_results
