// The shell's registry of application-wide records.
#include <gtest/gtest.h>

#include "recording_shell.h"

namespace tsy {
namespace {

struct Record {
  int value;
};
struct Other {
  int value;
};

TEST(ManagedRecords, TheFirstRegistrationWins) {
  testing::RecordingShell shell;
  EXPECT_EQ(shell.state<Record>(), nullptr);

  auto first = std::make_shared<Record>(Record{1});
  EXPECT_EQ(shell.manage(first), first);
  auto kept = shell.manage(std::make_shared<Record>(Record{2}));
  EXPECT_EQ(kept, first);
  EXPECT_EQ(shell.state<Record>()->value, 1);

  // Keyed by type: another type is a separate entry.
  EXPECT_EQ(shell.state<Other>(), nullptr);
  shell.manage(std::make_shared<Other>(Other{3}));
  EXPECT_EQ(shell.state<Other>()->value, 3);
  EXPECT_EQ(shell.state<Record>()->value, 1);
}

}  // namespace
}  // namespace tsy
