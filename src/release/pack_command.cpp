/*
 * Connects the command line of "pack" to pack_stage(). It settles the arguments first, then packs,
 * and turns each outcome into an exit status for main().
 */
#include <filesystem>
#include <iostream>

#include "release/commands.h"
#include "release/pack.h"
#include "release/subcommand.h"

namespace tsy::release {
namespace {

constexpr std::string_view kPackHelp = R"(Usage: tsy-release pack STAGE_DIR [-o OUT.tar.gz]

Packs the runnable layout (as build/stage has it: tsy-desktop, tsy-runtime, backend/...)
into the per-user bundle, a gzip-compressed tar (default OUT: tsy-desktop.tar.gz).
Entries are relative to STAGE_DIR and sorted by name; only folders and regular files
(symbolic links and special files are refused); modes 0755 for folders and executables,
0644 otherwise; owner 0/0. Set SOURCE_DATE_EPOCH to give every entry that modification
time, for a reproducible archive.
)";

}  // namespace

int run_pack(const std::vector<std::string>& raw) {
  constexpr std::string_view kCommand = "pack";
  // `done` holds an exit status when parsing has already settled the run, and nothing is packed
  // then.
  auto [args, done] = parse(kCommand, kPackHelp, raw, {.with_value = {"-o"}});
  if (done) return *done;
  auto out = optional(kCommand, args, "-o");
  if (!out) return out.error();
  const auto dirs = positional(args);
  // Neither zero nor several folders are accepted, which also makes dirs.front() valid below.
  if (dirs.size() != 1) return usage_error(kCommand, "name exactly one stage folder");
  // Without -o the archive is named relative to the current directory, not to the stage folder.
  const std::filesystem::path target = out->value_or("tsy-desktop.tar.gz");
  if (auto packed = pack_stage(dirs.front(), target); !packed) return failure(kCommand, packed.error());
  std::cerr << "Packed " << dirs.front() << " into " << target.string() << "\n";
  return kExitOk;
}

}  // namespace tsy::release
