#!/bin/busybox sh
# /init of the amd64 guest: Debian's amd64 kernel with a gpio-sim chip that
# looks like the Pi's pin controller (label pinctrl-bcm2835, 54 lines). This
# kernel has no device tree, so no PWM chip can name its GPIO as the
# backend requires: the start-up checks end at the servos here, and the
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
i=0
while [ $i -lt 54 ]; do
  mkdir "$SIM/gpio-bank0/line$i"
  echo "GPIO$i" >"$SIM/gpio-bank0/line$i/name"
  i=$((i + 1))
done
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
