# python3-periphery's sysfs GPIO on the board: line 79 an input whose edges it waits for
# with poll(), line 82 an output it drives and reads back.
import sys

from periphery import GPIO

wanted = int(sys.argv[1])
line = GPIO(79, "in")
line.edge = "both"
print("chip", line.chip_name, line.chip_label, "<error>" not in str(line))
print("watching", line.direction, line.edge, line.read(), flush=True)
values = []
while len(values) < wanted and line.poll(5.0):
    values.append(int(line.read()))
spurious = line.poll(0.3)  # nothing more comes after the last edge
print(" ".join(str(v) for v in values), "spurious" if spurious else "quiet")
line.edge = "none"
line.close()

out = GPIO(82, "out")
out.write(True)
high = out.read()
out.write(False)
print("output", int(high), int(out.read()))
out.close()
