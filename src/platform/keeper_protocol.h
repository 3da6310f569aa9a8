// The messages between the program and "tsy-keeper", the process that holds a started
// program's whole process tree. They travel as fixed-size packets over a SOCK_SEQPACKET
// socket pair; the keeper's end is its descriptor 3.
//
// The keeper is started as `tsy-keeper PROGRAM ARGS...` with the program's standard
// streams as its own 0-2 and the environment the program should get. It answers with
// Started (the program's pid as the starting side sees it, also when the keeper holds the
// tree in a PID namespace of its own) or StartFailed (the exec errno) and later reports Exited once
// for the program itself. Where it holds the tree without a PID namespace, NoNamespace and
// then InCgroup or NoCgroup come before Started. It ends the tree (SIGTERM to every process, the grace, SIGKILL,
// reaping until no process is left) and exits when asked, when the program ends on its own,
// or when the socket reaches end-of-file (everyone on this side is gone).
#pragma once

#include <cstdint>

namespace tsy::platform::keeper {

enum class Kind : std::int32_t {
  // Keeper to program.
  Started = 1,      // value: the program's pid, as the starting side sees it
  StartFailed = 2,  // value: errno of the failed exec
  Exited = 3,       // value: the exit code, or the signal when `signaled` is set
  // Keeper to program, followed in the same packet by a text of at most kMaxText bytes.
  NoNamespace = 4,  // text: why the kernel gave no PID namespace
  InCgroup = 5,     // text: the folder of the cgroup v2 that holds the tree; killed and removed
                    // by the keeper as it ends, and to be by the program if the keeper is killed
  NoCgroup = 6,     // text: why there is none; the keeper holds the tree as a subreaper alone
  // Program to keeper.
  Terminate = 10,  // value: the grace in milliseconds
  Kill = 11,
};

struct Message {
  Kind kind;
  std::int32_t value = 0;
  std::int32_t signaled = 0;
};

// The most text a packet carries after its Message.
constexpr int kMaxText = 4096;

// The descriptor the keeper finds its end of the socket on.
constexpr int kControlFd = 3;

// The grace the keeper gives the tree when it ends it on its own: the program ended by
// itself (its leftover descendants go), or the other side of the socket is gone.
constexpr std::int32_t kOwnGraceMs = 2000;

}  // namespace tsy::platform::keeper
