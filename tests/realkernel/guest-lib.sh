# Shared part of the guests' /init scripts (busybox sh, PID 1 in a qemu
# guest booted from a small initramfs; tests/realkernel/run.sh builds it).
# Each case leaves its files in /out/CASE/; at the end the guest sends /out
# to the host as one base64 tar on the console, between two marker lines,
# and powers off. The host (check.py) judges everything: the guest only
# records, so a fault shows up as a wrong record, never as a guest that
# stops half way.

set -u
export PATH=/bin
OUT=/out
TRACING=/sys/kernel/tracing
RIG=/rig
PROGRAM=/cablerig-kernel

# A line on the console per step, with the guest's uptime: what the host
# shows of a guest that runs out of time.
progress() {
  echo "guest: $(cut -d' ' -f1 /proc/uptime) s: $*"
}

mount_basics() {
  mount -t proc proc /proc
  mount -t sysfs sys /sys
  mount -t devtmpfs dev /dev
  mount -t tmpfs tmp /tmp
  mount -t tracefs tracefs "$TRACING"
  mount -t debugfs debugfs /sys/kernel/debug
  mkdir -p "$OUT"
}

# The kernel's own record of every GPIO line value and direction and every
# PWM state it applies, in one buffer large enough for a whole session.
start_tracing() {
  echo 0 >"$TRACING/tracing_on"
  echo 32768 >"$TRACING/buffer_size_kb"
  echo >"$TRACING/trace"
  for e in gpio/gpio_value gpio/gpio_direction pwm/pwm_apply; do
    echo 1 >"$TRACING/events/$e/enable" 2>/dev/null || echo "no trace event $e" >>"$OUT/notes"
  done
  echo 1 >"$TRACING/tracing_on"
}

# Gives each PWM chip's channel 0 a period of 1000 + its GPIO ns, once, so
# that the host can tell the channels apart in the trace (pwm_apply names a
# channel by a hashed pointer only). The duty cycle goes to 0 first: a
# period below it is refused.
mark_pwm_chips() {
  local c gpio
  for c in /sys/class/pwm/pwmchip*; do
    [ -e "$c/device/of_node/gpios" ] || continue
    gpio=$(od -An -tu1 -j7 -N1 "$c/device/of_node/gpios" | tr -d ' ')
    echo 0 >"$c/export" 2>/dev/null
    echo 0 >"$c/pwm0/duty_cycle" 2>/dev/null # refused while the period is 0
    echo $((1000 + gpio)) >"$c/pwm0/period"
    echo 0 >"$c/unexport"
  done
}

stop_tracing() { # CASE
  echo 0 >"$TRACING/tracing_on"
  cat "$TRACING/trace" >"$OUT/$1/events"
  echo >"$TRACING/trace"
}

# The GPIO and PWM state as the kernel shows it, for the host to read.
snapshot() { # CASE WHEN
  cat /sys/kernel/debug/gpio >"$OUT/$1/gpio.$2" 2>&1
  cat /sys/kernel/debug/pwm >"$OUT/$1/pwm.$2" 2>&1
  # A pin's function and level, requested or not (pinctrl-bcm2835 shows both).
  cat /sys/kernel/debug/pinctrl/*/pins >"$OUT/$1/pins.$2" 2>/dev/null
}

# Runs the controller once in a fresh working directory, standard output and
# error apart, and keeps its exit status. The program runs in the
# background so that the caller can signal it: wait_controller ends it.
start_controller() { # CASE
  progress "$1"
  mkdir -p "$OUT/$1"
  rm -rf "$RIG" && mkdir -p "$RIG"
  snapshot "$1" before
  (cd "$RIG" && exec "$PROGRAM" >"$OUT/$1/stdout" 2>"$OUT/$1/stderr" </dev/null) &
  CONTROLLER=$!
}

wait_controller() { # CASE
  wait "$CONTROLLER"
  echo $? >"$OUT/$1/status"
  progress "$1: exit status $(cat "$OUT/$1/status")"
  snapshot "$1" after
}

run_controller() { # CASE: a start-up that is meant to end by itself
  start_controller "$1"
  # Safety net: a controller that does not end within 60 s is killed, and
  # the status (137) says so.
  (sleep 60 && kill -9 "$CONTROLLER" 2>/dev/null) &
  local guard=$!
  wait_controller "$1"
  kill "$guard" 2>/dev/null
}

# Waits until FILE holds TEXT, at most about 120 s.
wait_for_text() { # FILE TEXT
  local i=0
  while ! grep -qF "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 12000 ] || return 1
    usleep 10000
  done
}

wait_for_count() { # FILE PATTERN N: N lines match, at most about 120 s
  local i=0
  while [ "$(grep -c "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
    i=$((i + 1))
    [ $i -lt 12000 ] || return 1
    usleep 10000
  done
}

wait_gone() { # FILE
  local i=0
  while [ -e "$1" ] || [ -L "$1" ]; do
    i=$((i + 1))
    [ $i -lt 12000 ] || return 1
    usleep 2000
  done
}

# The golden session: the same command files in the same order as
# tests/golden/golden_session.py, each renamed into place once the
# previous one is taken, then SIGINT. /golden holds the files run.sh made
# from session.commands (NNN, in order) and session.rig.
golden_session() { # CASE
  progress "$1"
  mkdir -p "$OUT/$1"
  rm -rf "$RIG" && mkdir -p "$RIG"
  cp /golden/session.rig "$RIG/coordinates.rig"
  start_tracing
  mark_pwm_chips
  snapshot "$1" before
  (cd "$RIG" && exec "$PROGRAM" >"$OUT/$1/stdout" 2>"$OUT/$1/stderr" </dev/null) &
  CONTROLLER=$!
  # The start-up ends with the fourth tilt test's "...done!".
  if wait_for_count "$OUT/$1/stdout" '^\.\.\.done!$' 4; then
    for c in /golden/commands/*; do
      cp "$c" "$RIG/.golden.tmp"
      mv "$RIG/.golden.tmp" "$RIG/CablerigCommands.txt"
      wait_gone "$RIG/CablerigCommands.txt" || { echo "command $c not taken" >>"$OUT/$1/notes"; break; }
    done
  else
    echo "no start-up" >>"$OUT/$1/notes"
  fi
  kill -INT "$CONTROLLER"
  wait_controller "$1"
  stop_tracing "$1"
}

# Sends /out to the host and powers the guest off.
send_results() {
  cd / && tar -czf /tmp/out.tgz out
  echo "=====cablerig-results-begin====="
  base64 /tmp/out.tgz
  echo "=====cablerig-results-end====="
  sync
  poweroff -f
}
