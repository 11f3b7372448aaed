#!/bin/busybox sh
# /init of the Raspberry Pi 3 guest: Debian's arm64 kernel on qemu's raspi3b
# model, the real pinctrl-bcm2835 for the pins and three pwm-bcm2835 chips
# that the device tree (run.sh) gives the servo GPIOs 16, 17 and 27.
/bin/busybox --install -s /bin
. /guest-lib.sh
mount_basics

# The second boot (cablerig.serial on the command line): the device tree
# leaves the mini UART on GPIO 14/15, as a Pi 3's does with enable_uart=1.
if grep -q cablerig.serial /proc/cmdline; then
  run_controller serial-holds
  send_results
fi
insmod /modules/pwm-bcm2835.ko || echo "insmod pwm-bcm2835 failed" >>"$OUT/notes"
i=0
while [ "$(ls /sys/class/pwm | grep -c pwmchip)" -lt 3 ] && [ $i -lt 100 ]; do
  usleep 50000
  i=$((i + 1))
done
# The pin controller's first GPIO number (gpiolib numbers every chip's lines
# from a base of its own).
BASE=$(sed -n 's/^gpiochip[0-9]*: GPIOs \([0-9]*\)-.*pinctrl-bcm2835.*/\1/p' /sys/kernel/debug/gpio)

# GPIO 19 (wiringPi 24, winch 1's direction) exported through sysfs.
echo $((BASE + 19)) >/sys/class/gpio/export
run_controller line-busy
echo $((BASE + 19)) >/sys/class/gpio/unexport

# Servo 5's PWM chip (GPIO 27) gone.
echo 3f205000.pwm >/sys/bus/platform/drivers/bcm2835-pwm/unbind
run_controller pwm-missing
echo 3f205000.pwm >/sys/bus/platform/drivers/bcm2835-pwm/bind

golden_session golden

# SIGTERM during the start-up's tilt test: the immediate stop.
start_tracing
mark_pwm_chips
start_controller sigterm
wait_for_text "$OUT/sigterm/stdout" "Moving P1 20"
usleep 300000
kill -TERM "$CONTROLLER"
wait_controller sigterm
stop_tracing sigterm

# kill -9 in the tilt test, then the safe-output program in the same
# working directory.
start_tracing
mark_pwm_chips
start_controller kill9
wait_for_text "$OUT/kill9/stdout" "Moving P1 -20"
usleep 300000
kill -9 "$CONTROLLER"
wait_controller kill9
progress "kill9: cablerig-safe-outputs"
(cd "$RIG" && exec /cablerig-safe-outputs >"$OUT/kill9/safe.stdout" 2>"$OUT/kill9/safe.stderr" </dev/null)
echo $? >"$OUT/kill9/safe.status"
snapshot kill9 safe
stop_tracing kill9

send_results
