// The embedded controller keeps its system disk behind a write filter: the
// first registry write after the machine starts commits and disables the
// filter ("<ewfmgr> c: -commitanddisable -live"), and every registry write
// re-enables it afterwards ("<ewfmgr> c: -enable"). Elsewhere the wrapper
// only makes the call.
#pragma once

namespace dm {

// Before a registry write: 0, or a platform error when the commit command
// cannot be started.
int write_filter_before();
// After the write: the call's result, or the error of the enable command.
int write_filter_after(int result);

template <typename F>
int write_filter_call(F call) {
  if (int e = write_filter_before()) return e;
  return write_filter_after(call());
}

}  // namespace dm
