# The kernel check's probes: the same commands on the kernel booted in a guest and on the
# simulated board, whose outputs tools/kernel-check compares line by line. Written to find
# differences: every form of text the kernel's parsers meet, every file, every kind of wait.
# Run by busybox sh on both sides, with
#   KC_BIN    the folder of sysprobe, edge_waiters, chardev_probe and gpio_demo
#   KC_DRIVE  a command "KC_DRIVE LINE LEVEL" that drives an input line from outside (the
#             guest: gpio-sim's pull file; the board: its control socket)
#   KC_I2C    the folder of the i2c-tools programs
#   KC_GPIOD  the folder of the gpiod tools (gpiodetect, gpioinfo, gpioget, ...)
# Lines 512-611 are one chip of 100 lines at base 512, /dev/gpiochip0; offsets 10 and 11 are
# named kc-edge-a and kc-edge-b. Nothing printed depends on which side
# runs it but the chip's and adapter's device paths and the adapter's name, which
# tools/kernel-check replaces by the same words on both.
set -u
G=/sys/class/gpio
P=$KC_BIN/sysprobe

# section TITLE: the title in the output, and on standard error with the time it begins (the
# guest's console, the board's standard error), to show where the check's time goes.
section() {
  echo "### $*"
  echo "### $* $(date +%s)" >&2
}
# probe STEP...: sysprobe's steps, with a comma between them as sysprobe takes them.
probe() { "$P" "$@"; }
listing() { echo "ls $1: $(ls "$1" 2>&1 | tr '\n' ' ')"; }
export_line() { probe open $G/export w , write "$1" > /dev/null; }
unexport_line() { probe open $G/unexport w , write "$1" > /dev/null; }
# with_status COMMAND...: what the command printed on both its streams, then its status.
with_status() {
  out=$("$@" 2>&1)
  echo "$out; status $?"
}
# links PATH...: where each link leads, as its own text and as the path it resolves to.
links() {
  for link in "$@"; do
    echo "link $link: $(readlink "$link") = $(readlink -f "$link")"
  done
}
# resolved PATH...: only the path each resolves to, for the links below a device, whose own
# text climbs as many folders as the device sits deep.
resolved() {
  for link in "$@"; do
    echo "link $link = $(readlink -f "$link")"
  done
}

section "layout before any export"
listing $G
for f in base label ngpio; do
  echo "$f: $(probe open $G/gpiochip512/$f r , read 4096 , read 4096 | tr '\n' ' ')"
  echo "$f at offsets: $(probe open $G/gpiochip512/$f r , pread 1 2 , pread 3 100 , pread 17 1 , read 1 , read 100 | tr '\n' ' ')"
done
for f in $G/export $G/unexport $G/gpiochip512 $G/gpiochip512/base $G/gpiochip512/label \
  $G/gpiochip512/ngpio $G/gpiochip512/device $G/gpiochip512/subsystem $G/gpio512; do
  echo "$f: $(probe stat "$f")"
done
links $G/gpiochip512
resolved $G/gpiochip512/device $G/gpiochip512/subsystem
listing $G/gpiochip512
probe open $G/export r , open $G/unexport r , open $G/export rw , open $G/gpiochip512/base w \
  , open $G/gpiochip512/label rw , open $G/gpiochip512/ngpio w+trunc
probe open $G/export w , read 10 , close
probe open $G/gpiochip512/base r , write 1 , close

section "export: every form of text"
# Each text is one write() to export; what exists after it; then the line is let go.
for text in 512 '512\n' 0x200 0X200 01000 +512 +0x200 -512 -0 0 ' 512' '512 ' '512\n\n' \
  '\n512' '' '\n' abc 512abc 0x 0x1ff 611 612 2147484160 4294967808 9223372036854775807 \
  9223372036854775808 -9223372036854775809 '512\x00' '5\x0012' 0512 08 0b1000000000; do
  echo "export '$text': $(probe open $G/export w , write "$text" | tail -n 1) $(ls $G | tr '\n' ' ')"
  for n in $(ls $G | sed -n 's/^gpio\([0-9][0-9]*\)$/\1/p'); do unexport_line "$n"; done
done
echo "two stores on one descriptor: $(probe open $G/export w , write 513 , write '\n' | tr '\n' ' ')"
echo "at an offset: $(probe open $G/export w , pwrite 7 514 | tr '\n' ' ')"
echo "twice: $(probe open $G/export w , write 512 , write 512 , write 513 | tr '\n' ' ')"
listing $G
for n in 512 513 514; do unexport_line $n; done

section "unexport: every form of text"
for text in 512 '512\n' 0x200 01000 +512 -512 ' 512' '512 ' '512\n\n' '' abc 0x 612 \
  9223372036854775808 513; do
  export_line 512
  echo "unexport '$text': $(probe open $G/unexport w , write "$text" | tail -n 1) $(ls $G | tr '\n' ' ')"
  unexport_line 512
done
echo "not exported: $(probe open $G/unexport w , write 512 | tr '\n' ' ')"

section "an exported line's files"
export_line 512
listing $G/gpio512
for f in gpio512 gpio512/direction gpio512/value gpio512/edge gpio512/active_low \
  gpio512/device gpio512/subsystem gpio512/power gpio512/uevent; do
  echo "$f: $(probe stat $G/$f)"
done
links $G/gpio512 $G/gpio512/device
resolved $G/gpio512/subsystem
listing $G/gpio512/power
for f in direction value edge active_low uevent $(cd $G/gpio512 && ls -d power/*); do
  echo "$f: $(probe stat $G/gpio512/$f , open $G/gpio512/$f r , read 4096 , read 4096 | tr '\n' ' ')"
done
for f in control async autosuspend_delay_ms; do
  for text in on auto enabled disabled 100 x; do
    echo "power/$f '$text': $(probe open $G/gpio512/power/$f w , write $text | tail -n 1)"
  done
done

section "reads at every offset and of every length"
for f in direction value edge active_low; do
  for count in 0 1 2 3 4 5 4096; do
    line=""
    for offset in 0 1 2 3 4 5 100 4096 4097; do
      line="$line $(probe open $G/gpio512/$f r , pread $offset $count | tail -n 1 | tr ' ' _)"
    done
    echo "$f pread count $count at 0 1 2 3 4 5 100 4096 4097:$line"
  done
  echo "$f reads of 1: $(probe open $G/gpio512/$f r , read 1 , read 1 , read 1 , read 1 , read 1 | tr '\n' ' ')"
  echo "$f read, lseek, read: $(probe open $G/gpio512/$f r , read 2 , lseek 0 , read 4096 , lseek 1 , read 4096 , lseek 5000 , read 10 | tr '\n' ' ')"
done

section "direction"
# gpio-sim keeps what an output drove when the line becomes an input, until its pull is set
# again; a real input reads its pin, as the board's does. So each case starts from the pull.
for text in in out low high 'in\n' 'out\n' 'high\n' 'out\n\n' ' out' 'out ' IN Out '' '\n' \
  inx hi o '\x00' 'in\x00' lowx; do
  echo "direction '$text': $(probe open $G/gpio512/direction w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/direction r , read 10 | tail -n 1) $(probe open $G/gpio512/value r , read 10 | tail -n 1)"
  probe open $G/gpio512/direction w , write in > /dev/null
  "$KC_DRIVE" 512 0
done
echo "direction by pwrite at 3: $(probe open $G/gpio512/direction w , pwrite 3 out , close , open $G/gpio512/direction r , read 10 | tr '\n' ' ')"
echo "direction two stores: $(probe open $G/gpio512/direction w , write out , write '\n' , write in | tr '\n' ' ')"
"$KC_DRIVE" 512 0

section "value"
probe open $G/gpio512/direction w , write out > /dev/null
for text in 1 0 2 -1 0x10 010 '1\n' '0\n' '1\n\n' ' 1' '1 ' abc '' '\n' 9223372036854775808 \
  +1 -0 0x0 1x; do
  echo "value '$text' on an output: $(probe open $G/gpio512/value w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/value r , read 10 | tail -n 1)"
done
probe open $G/gpio512/direction w , write in > /dev/null
for text in 1 0 abc '' ' 1'; do
  echo "value '$text' on an input: $(probe open $G/gpio512/value w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/value r , read 10 | tail -n 1)"
done
echo "value rw: $(probe open $G/gpio512/value rw , read 10 , write 1 , read 10 , lseek 0 , read 10 | tr '\n' ' ')"

section "edge"
for text in none rising falling both 'both\n' 'none\n' 'rising\n\n' Both ' rising' 'rising ' \
  '' '\n' edge 'falling\x00'; do
  echo "edge '$text' on an input: $(probe open $G/gpio512/edge w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/edge r , read 10 | tail -n 1)"
done
probe open $G/gpio512/edge w , write none > /dev/null
probe open $G/gpio512/direction w , write out > /dev/null
for text in none rising falling both; do
  echo "edge '$text' on an output: $(probe open $G/gpio512/edge w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/edge r , read 10 | tail -n 1)"
done
probe open $G/gpio512/direction w , write in , open $G/gpio512/edge w , write rising \
  , open $G/gpio512/direction w , write out , open $G/gpio512/direction r , read 10 \
  , open $G/gpio512/edge r , read 10 , open $G/gpio512/edge w , write none , open $G/gpio512/direction w , write in

section "active_low"
for text in 1 0 2 -1 abc '' ' 1' '1\n' '1\n\n' 0x1; do
  echo "active_low '$text': $(probe open $G/gpio512/active_low w , write "$text" | tail -n 1)" \
    "$(probe open $G/gpio512/active_low r , read 10 | tail -n 1) $(probe open $G/gpio512/value r , read 10 | tail -n 1)"
  probe open $G/gpio512/active_low w , write 0 > /dev/null
done
probe open $G/gpio512/direction w , write out , open $G/gpio512/active_low w , write 1 \
  , open $G/gpio512/value r , read 10 , open $G/gpio512/value w , write 1 \
  , open $G/gpio512/value r , read 10 , open $G/gpio512/direction w , write high \
  , open $G/gpio512/value r , read 10 , open $G/gpio512/direction w , write low \
  , open $G/gpio512/value r , read 10 , open $G/gpio512/active_low w , write 0 \
  , open $G/gpio512/value r , read 10 , open $G/gpio512/direction w , write in

section "opens, modes, owners and the tree's own refusals"
probe open $G/gpio512/value w+trunc , write 0 , open $G/gpio512/direction w+trunc , read 1 \
  , open $G/gpio512/nothing w+creat , open $G/gpio512/nothing r , fopen $G/gpio512/edge w \
  , fopen $G/gpio512/nothing w , fopen $G/gpio512/value a , fopen $G/gpio512/value r+
probe chmod $G/gpio512/value 0664 , stat $G/gpio512/value , chown $G/gpio512/value 0 20 \
  , stat $G/gpio512/value , chmod $G/gpio512/value 0644 , chown $G/gpio512/value 0 0 , stat $G/gpio512/value
probe mkdir $G/gpio512/new , rmdir $G/gpio512/power , unlink $G/gpio512/value , unlink $G/gpio512 \
  , symlink value $G/gpio512/link , rename $G/gpio512/value $G/gpio512/value2 , mkdir $G/new , rmdir $G/gpio512
unexport_line 512
echo "after unexport: $(ls $G | tr '\n' ' ')"
export_line 512
echo "exported again: $(probe open $G/gpio512/direction r , read 10 , open $G/gpio512/edge r , read 10 , open $G/gpio512/active_low r , read 10 , stat $G/gpio512/value | tr '\n' ' ')"
unexport_line 512

section "waits on a value file without edges"
export_line 513
for kind in poll select epoll; do
  probe open $G/gpio513/value r , $kind 0 , $kind 0 , read 10 , $kind 0 , read 10 , $kind 0 \
    , lseek 0 , read 10 , $kind 0 , pread 0 10 , $kind 0 , pread 1 10 , $kind 0 \
    , lseek 1 , read 10 , $kind 0 | tr '\n' ' '
  echo
done
probe open $G/gpio513/edge w , write both , open $G/gpio513/value r , poll 0 , read 10 , poll 100
unexport_line 513

section "edges driven from outside"
# Line 514's input follows KC_DRIVE; the waits take every edge setting, both polarities and
# several waiters at once.
export_line 514
"$KC_DRIVE" 514 0
for edge in rising falling both none; do
  for active_low in 0 1; do
    probe open $G/gpio514/edge w , write $edge , open $G/gpio514/active_low w , write $active_low > /dev/null
    echo "edge $edge, active_low $active_low:"
    "$KC_BIN/edge_waiters" 514 2 poll 1500 1 1 0 0
  done
done
probe open $G/gpio514/active_low w , write 0 , open $G/gpio514/edge w , write both > /dev/null
for kind in select epoll epollet oneshot; do
  echo "$kind, edge both, three waiters:"
  "$KC_BIN/edge_waiters" 514 3 $kind 1500 1 - 0
done
echo "active_low or edge changed while a waiter waits:"
probe open $G/gpio514/value r , read 10 , system "echo 1 > $G/gpio514/active_low" , poll 300 , lseek 0 , read 10 \
  , system "echo 0 > $G/gpio514/active_low" , poll 300 , lseek 0 , read 10 , system "echo none > $G/gpio514/edge" \
  , poll 300 , system "echo rising > $G/gpio514/edge" , poll 300 , system "echo both > $G/gpio514/edge" , poll 300
echo "a value write at an offset: $(probe open $G/gpio514/direction w , write out , open $G/gpio514/value rw , pwrite 9 1 , pread 0 10 , pwrite 4096 0 , pread 0 10 , open $G/gpio514/direction w , write in | tr '\n' ' ')"
"$KC_DRIVE" 514 0
echo "an edge while nobody waits, then a wait:"
probe open $G/gpio514/value r , read 10 , system "$KC_DRIVE 514 1" , usleep 300000 , poll 0 , lseek 0 , read 10 , poll 0
"$KC_DRIVE" 514 0
echo "an output does not follow the pull:"
probe open $G/gpio514/direction w , write out , open $G/gpio514/value r , read 10 , system "$KC_DRIVE 514 1" \
  , usleep 300000 , lseek 0 , read 10 , open $G/gpio514/direction w , write in
"$KC_DRIVE" 514 0
unexport_line 514

section "a line unexported while a program holds its files"
for kind in poll epoll; do
  export_line 515
  probe open $G/gpio515/edge w , write both > /dev/null
  echo "$kind, unexported while two wait:"
  "$KC_BIN/edge_waiters" 515 2 $kind 1500 unexport
done
export_line 515
"$KC_DRIVE" 515 1
probe open $G/gpio515/edge w , write both > /dev/null
probe open $G/gpio515/value rw , read 10 , poll 0 , system "echo 515 > $G/unexport" , poll 0 , read 10 \
  , pread 0 10 , write 1 , poll 100 , stat $G/gpio515 , system "echo 515 > $G/export" \
  , read 10 , pread 0 10 , write 0 , poll 0 , close , open $G/gpio515/value r , read 10
probe open $G/gpio515/direction rw , system "echo 515 > $G/unexport" , read 10 , write out , pread 0 10 \
  , system "echo 515 > $G/export" , pread 0 10
echo "held descriptor's lseek: $(probe open $G/gpio515/value r , system "echo 515 > $G/unexport" , lseek 0 | tail -n 1)"
unexport_line 515
"$KC_DRIVE" 515 0

section "i2c-dev on an SMBus adapter"
# The adapter's name and device path differ by nature; tools/kernel-check says which.
I=$KC_I2C
echo "i2cdetect -l: $("$I/i2cdetect" -l)"
"$I/i2cdetect" -F 0
"$I/i2cdetect" -y 0; echo "status $?"
"$I/i2cdetect" -y -q 0; echo "status $?"
"$I/i2cdetect" -y -r 0; echo "status $?"
"$I/i2cdetect" -y -a 0 0x40 0x4f; echo "status $?"
for args in "0x48" "0x48 0x00" "0x48 0x00 b" "0x48 0x00 w" "0x48 0x00 c" "0x48 0x00 i 4" \
  "0x48 0x00 s" "0x49" "0x49 0x00 b"; do
  echo "i2cget $args: $(with_status "$I/i2cget" -y 0 $args)"
done
for args in "0x48 0x10 0x5a" "0x48 0x10 0x5a b" "0x48 0x20 0x1234 w" "0x48 0x30 1 2 3 4 i" \
  "0x48 0x40 1 2 3 s" "0x48 0x50" "0x49 0x10 0x01" "0x48 0x10 0x5a bp"; do
  echo "i2cset $args: $(with_status "$I/i2cset" -y 0 $args)"
done
for args in "0x48 0x10 b" "0x48 0x20 w" "0x48 0x20 b" "0x48 0x21 b" "0x48 0x30 i 4" \
  "0x48 0x10" "0x48 0x11" "0x48" "0x48 0x00 c"; do
  echo "i2cget $args: $(with_status "$I/i2cget" -y 0 $args)"
done
for mode in b w c i; do
  echo "i2cdump $mode:"; "$I/i2cdump" -y 0 0x48 $mode 2>&1; echo "status $?"
done
echo "i2cdump range:"; "$I/i2cdump" -y -r 0x0e-0x33 0 0x48 b 2>&1; echo "status $?"
echo "i2cdump absent:"; "$I/i2cdump" -y 0 0x49 b 2>&1; echo "status $?"
for args in "w1@0x48 0x10" "r1@0x48" "w1@0x48 0x10 r2" "w2@0x49 1 2"; do
  echo "i2ctransfer $args: $(with_status "$I/i2ctransfer" -y 0 $args)"
done

section "i2c-dev's calls"
D=/dev/i2c-0
echo "the node: $(probe stat $D)"
echo "zero bytes: $(probe open $D rw , ioctl I2C_SLAVE 0x48 , read 0 , write '' | tail -n 2 | tr '\n' ' ')"
echo "at an offset: $(probe open $D rw , ioctl I2C_SLAVE 0x48 , pread 0 1 , pwrite 0 '\x10' , pread 5 1 | tail -n 3 | tr '\n' ' ')"
probe open $D rw , funcs , ioctl I2C_SLAVE 0x48 , read 1 , write '\x10' , lseek 0 , rdwr w0x48:\x10 r0x48:1 , rdwr , rdwr r0x49:1 \
  , ioctl I2C_SLAVE 0x80 , ioctl I2C_SLAVE 0x7f , ioctl I2C_SLAVE_FORCE 0x48 , ioctl I2C_TENBIT 1 \
  , ioctl I2C_SLAVE 0x148 , smbus 1 0 2 '\x00' , ioctl I2C_TENBIT 0 , ioctl I2C_SLAVE 0x48 \
  , ioctl I2C_TIMEOUT 2147483648 , ioctl I2C_TIMEOUT 1 , ioctl I2C_RETRIES 2147483648 \
  , ioctl I2C_RETRIES 1 , ioctl I2C_PEC 1 , smbus 1 0x10 2 '\x00' , ioctl I2C_PEC 0 , ioctl 0x0799 0 \
  , ioctl 0x5401 0
# Every SMBus transaction, both ways, and the checks before it.
for rw in 0 1; do
  for size in 0 1 2 3 4 5 6 7 8 9; do
    echo "smbus rw $rw size $size: $(probe open $D rw , ioctl I2C_SLAVE 0x48 , smbus $rw 0x30 $size '\x04\x09\x08\x07\x06' , smbus $rw 0x30 $size null | tail -n 2 | tr '\n' ' ')"
  done
done
for block in '\x00' '\x20' '\x21' '\xff'; do
  echo "I2C block of count $block: $(probe open $D rw , ioctl I2C_SLAVE 0x48 , smbus 1 0x00 8 "$block" , smbus 0 0xf0 8 "$block\x01\x02" | tail -n 2 | tr '\n' ' ')"
done
echo "smbus rw 2: $(probe open $D rw , ioctl I2C_SLAVE 0x48 , smbus 2 0 2 '\x00' | tail -n 1)"
echo "absent device: $(probe open $D rw , ioctl I2C_SLAVE 0x49 , smbus 1 0 2 '\x00' , smbus 0 0 0 null , read 1 | tr '\n' ' ')"
echo "before I2C_SLAVE: $(probe open $D rw , smbus 1 0 2 '\x00' , read 1 | tr '\n' ' ')"
echo "read-only open: $(probe open $D r , ioctl I2C_SLAVE 0x48 , smbus 0 0x60 2 '\x01' , smbus 1 0x60 2 '\x00' | tr '\n' ' ')"

section "the product"
# From its own folder, so that the usage text names it alike on both sides.
cd "$KC_BIN"
D=./gpio_demo
with_status "$D" --list
with_status "$D" --check -s flame --lines 591,594
with_status "$D" --check -s flame
with_status "$D" --check -s pcf8591
with_status "$D" -s nosuch
with_status "$D" -s flame --lines 591
# line_state LINE...: each line's direction and value as the routine left it, then let go
# (the state routine prints: line_state on sysfs, chardev_state on the character device).
line_state() {
  for n in "$@"; do
    echo "gpio$n: $(cat $G/gpio$n/direction $G/gpio$n/value 2>&1 | tr '\n' ' ')"
    unexport_line "$n"
  done
}
# routine SECONDS LINES PREFIX ARGS...: gpio_demo with ARGS, stopped by SIGINT (as Ctrl-C
# stops it) after SECONDS unless it ends first; its status and the first PREFIX lines of its
# output, which take the same time on both sides.
routine() {
  seconds=$1 lines=$2 prefix=$3
  shift 3
  out=$(mktemp)
  timeout -s INT "$seconds" "$D" "$@" > "$out" 2> /dev/null
  echo "gpio_demo $*: status $?"
  head -n "$prefix" "$out"
  rm -f "$out"
  $state $(echo "$lines" | tr ',' ' ')
}
state=line_state
"$KC_DRIVE" 591 1
routine 6 591,594 6 -s flame --lines 591,594
"$KC_DRIVE" 591 0
routine 6 591,594 6 -s flame --lines 591,594
routine 30 592 10 -s buzzer --lines 592
routine 5 592 3 -s relay --lines 592
routine 5 592,594 3 -s twocolor --lines 592,594

section "the character device: uAPI calls"
C=$KC_BIN/chardev_probe
"$C" chip
"$C" flags 20
"$C" refusals 20
"$C" values 24 25 26 27 28
"$C" reconfig 30 31
"$C" busy 21
"$C" edges 10 11
"$C" watch 33
"$KC_DRIVE" 525 0
"$C" v1 36 13

section "the character device: Debian's gpiod tools"
# By their names, as a user runs them, so that their messages name them alike on both sides.
PATH=$KC_GPIOD:$PATH
with_status gpiodetect
gpioinfo gpiochip0; echo "status $?"
with_status gpioinfo nosuch
for name in kc-edge-a kc-edge-b nosuch; do with_status gpiofind $name; done
for bias in as-is pull-up pull-down disable; do
  with_status gpioget -B $bias gpiochip0 40 41
  with_status gpioget -l gpiochip0 40 41
done
with_status gpioget -l -B pull-up gpiochip0 42
with_status gpioget gpiochip0 100
with_status gpioget gpiochip0 40 40
with_status gpioset gpiochip0 41=1 42=0
with_status gpioset -l gpiochip0 43=1
with_status gpioset -D open-drain gpiochip0 44=1
with_status gpioset -D open-source -B pull-down gpiochip0 45=0
with_status gpioset -B pull-up gpiochip0 40=1
gpioinfo gpiochip0 | sed -n '41,47p'
export_line 552
with_status gpioget gpiochip0 40
with_status gpioset gpiochip0 40=1
gpioinfo gpiochip0 | sed -n '41p'
unexport_line 552
# monitor ARGS...: gpiomon with ARGS on line 14 in the background, the line driven
# 1 0 1 0 once it holds the line, then what it printed and its status.
monitor() {
  out=$(mktemp)
  timeout 30 gpiomon "$@" gpiochip0 14 > "$out" 2>&1 &
  tries=0
  until gpioinfo gpiochip0 | grep -q 'line  14:.*"gpiomon"' || [ $tries -ge 100 ]; do
    usleep 100000
    tries=$((tries + 1))
  done
  for level in 1 0 1 0; do "$KC_DRIVE" 526 $level; done
  wait $!
  echo "gpiomon $*: status $?"
  sed 's/\[ *[0-9]*\.[0-9]*\]/[T]/' "$out"
  rm -f "$out"
}
"$KC_DRIVE" 526 0
monitor -n 4
monitor -n 2 -r -F '%e %o'
monitor -n 2 -f -l -F '%e %o'

section "the product on the character device"
cd "$KC_BIN"
D=./gpio_demo
with_status "$D" --interface chardev --check -s flame --lines 79,82
with_status "$D" --interface chardev --check -s flame --lines kc-edge-a,kc-edge-b
with_status "$D" --interface chardev --check -s flame --lines 99,100
with_status "$D" --interface chardev --chip gpiochip1 --check -s flame
with_status "$D" --interface chardev --chip /dev/gpiochip0 --check -s relay --lines 80
export_line 594
with_status "$D" --interface chardev --check -s flame --lines 79,82
unexport_line 594
# chardev_state OFFSET...: each line as gpioinfo shows it after the routine.
chardev_state() {
  for n in "$@"; do
    gpioinfo gpiochip0 | sed -n "$((n + 2))p"
  done
}
state=chardev_state
routine 6 79,82 6 --interface chardev -s flame --lines 79,82
routine 5 80,82 3 --interface chardev -s twocolor --lines 80,82
section "end"
