"""The platform matrix: the probe's question asked of many platforms, and
each one's answer compared with the one expected.

What every kind of platform shares, and the kinds:
  interface  the Kind interface, the run's Context, platforms, cells, answers
  tools      what makes a tool's rows: its versioned name, what it lacks
  records    the cell runner's record protocol and its two readers
  processes  the one process runner, through which every process starts
  errors     the matrix's errors
  kinds      one module per kind of platform (kinds.found() lists them)
Where platforms come from:
  arch       the architectures, their names in each scheme, their machines
  debian     Debian's archive, through the matrix's own apt states
  cache      the cache folder, shared safely by matrices running at once
  roots      Debian's suites as root file systems, and entering one
  files      files and folders that are the user's alone, and safe outputs
  kernel     reading kernel images (bzImage header, PVH entry)
  qemu       booting a guest in QEMU, for the kinds that do
  initramfs  the guests' programs and their initramfs
How answers are reported:
  expect     the expected answers (expected.json)
  report     verdicts, the table and the JSON Lines
  answers    each answer in a word or two, and whether it is Linux's
  junit      JUnit XML
  page       the HTML page
  progress   what the matrix says while it works
  packages   the Debian packages the kinds need, for the build and its tools
  cli        the command line, with asking (which platforms, in parallel)
             and signals (how a signal stops a run)
The rest, each beside the module it serves: channels (tools and where
they run), runtimes and sandbox_state (the container runtimes, and the
sandboxes' state), root_files and root_making (a root's manifest, and
mmdebstrap), stanzas and debs (apt's and dpkg's files), unpacking and elf
(a kernel image's payload and notes).
"""
import os

# The folder that holds the package, its expectations and, once built or
# installed, the guests' static programs.
HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
