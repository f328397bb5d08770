"""The platform matrix: the probe's question asked of many platforms, and
each one's answer compared with the one expected.

Where platforms come from:
  debian     the suites and packages taken from Debian, and fetching them
  cache      the cache folder, shared safely by matrices running at once
  kernel     reading kernel images (bzImage header, PVH entry)
  initramfs  the guests' initramfs
How one cell runs (one module per kind of platform, listed in cli.KINDS):
  cell       what every kind shares: platforms, answers, processes
  host       this host, and the layers that run Linux programs on it
  vm         kernels booted in QEMU virtual machines
  uml        user-mode Linux
How answers are reported:
  expect     the expected answers (expected.json)
  report     verdicts, the table and the JSON Lines
  progress   what the matrix says while it works
  cli        the command line
"""
