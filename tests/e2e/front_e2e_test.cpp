// The two executables: `qelvo` runs the vault-only commands without the
// network, Olm or terminal libraries, and hands the rest to the whole program.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/e2e/program.h"

namespace qelvo::e2e {
namespace {

namespace fs = std::filesystem;

// The shared libraries an executable asks the loader for (its DT_NEEDED
// entries), read from the file itself.
std::vector<std::string> needed_libraries(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every read of the file goes through this check, so a header field pointing past the end throws
  // instead of reading stray memory. It subtracts rather than adds because offset + size could
  // wrap around: in a 100-byte image, offset 90 with size 20 fails as 20 > 10.
  const auto at = [&](std::size_t offset, std::size_t size) {
    if (offset > image.size() || size > image.size() - offset) {
      throw std::runtime_error("truncated ELF file");
    }
    return image.data() + offset;
  };
  Elf64_Ehdr header;
  // Copied out rather than cast in place, since a string's bytes need not be aligned for an ELF
  // struct.
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  std::vector<std::string> needed;
  // The step between section headers is the size the file itself declares, e_shentsize. A file
  // without a dynamic section gives an empty list.
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section),
                sizeof section);
    if (section.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strings;
    // sh_link of the dynamic section is the index of the section holding its strings. Widening to
    // size_t keeps the product from being computed in 32 bits.
    std::memcpy(
        &strings,
        at(header.e_shoff + section.sh_link * std::size_t{header.e_shentsize}, sizeof strings),
        sizeof strings);
    // Stops before a partial last entry: with 16-byte entries and a section of 40 bytes, it reads
    // those at 0 and 16 but not at 32.
    for (std::size_t d = 0; d + sizeof(Elf64_Dyn) <= section.sh_size; d += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, at(section.sh_offset + d, sizeof entry), sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) {
        // For DT_NEEDED, d_val is an offset into the string table, not an address.
        const char* name = at(strings.sh_offset + entry.d_un.d_val, 1);
        needed.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
      }
    }
  }
  return needed;
}

// Matches whatever version follows: "libssl" finds "libssl.so.3", while the ".so" keeps a longer
// name such as "libssl_x.so" from counting.
bool needs(const std::vector<std::string>& libraries, std::string_view stem) {
  for (const auto& l : libraries) {
    if (l.starts_with(std::string(stem) + ".so")) return true;
  }
  return false;
}

TEST(Front, StartsWithoutTheNetworkOlmCborOrTerminalLibraries) {
  const auto front = needed_libraries(QELVO_BINARY);
  const auto full = needed_libraries(QELVO_FULL_BINARY);
  for (const char* stem : {"libssl", "libcrypto", "libolm", "libcbor", "libncursesw"}) {
    EXPECT_FALSE(needs(front, stem)) << "qelvo loads " << stem;
    // The control for the line above: a misspelt stem would be absent from both programs and so
    // pass there unnoticed.
    EXPECT_TRUE(needs(full, stem)) << "the whole program does not name " << stem;
  }
  EXPECT_TRUE(needs(front, "libsodium"));
  EXPECT_TRUE(needs(front, "libsqlite3"));
}

// A copy of the front alone in a directory: what it runs itself still works,
// and what it hands over fails with one clear line instead of a wrong answer.
TEST(Front, RunsVaultOnlyCommandsItselfAndNamesAMissingWholeProgram) {
  TempDir home;
  const fs::path db = home / "v.db";
  const CliUser user = init_user(db, home.path(), "pw");
  ASSERT_FALSE(user.address.empty());

  // The copy has no whole program beside it, so any command that still succeeds through it was run
  // by the front alone.
  const fs::path lone_dir = home / "lone";
  fs::create_directory(lone_dir);
  const fs::path lone = lone_dir / "qelvo";
  fs::copy_file(QELVO_BINARY, lone);

  const auto run = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = {"--db", db.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", "pw"}};
    o.binary = lone.c_str();
    return run_qelvo(o);
  };

  const Outcome who = run({"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, user.address + "\n");
  const Outcome added = run({"contacts", "add", user.address, "--name", "Me"});
  EXPECT_EQ(added.status, 0) << added.err;
  const Outcome listed = run({"contacts", "list"});
  EXPECT_EQ(listed.out, "Me\t" + user.address + "\n");
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("whoami"), std::string::npos);
  // Status 2 marks a usage error, distinct from the 1 of a failed hand-over below, so the front
  // rejected the option itself.
  const Outcome usage = run({"whoami", "--no-such-option"});
  EXPECT_EQ(usage.status, 2);
  // The version needs neither a vault nor the whole program, and both
  // programs say the same.
  for (const char* binary : {lone.c_str(), QELVO_FULL_BINARY}) {
    RunOptions o;
    o.args = {"--version"};
    o.binary = binary;
    const Outcome version = run_qelvo(o);
    EXPECT_EQ(version.status, 0) << binary;
    EXPECT_EQ(version.out, "qelvo " QELVO_VERSION "\n") << binary;
    EXPECT_EQ(version.err, "") << binary;
  }

  // The last case has no command at all, only --db. The first element spells out its type because
  // bare braces give the loop nothing to deduce one from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"receive", "--relay", unreachable_relay_url()},
        {"send", user.address, "hi", "--relay", unreachable_relay_url()},
        {}}) {
    const Outcome handed = run(args);
    EXPECT_EQ(handed.status, 1);
    EXPECT_EQ(handed.out, "");
    // The whole of stderr is compared, so extra output fails too, and the path shows that the
    // front looks for the other program in its own directory.
    EXPECT_EQ(handed.err, "error: cannot start " + (lone_dir / QELVO_FULL_PROGRAM).string() +
                              ": No such file or directory\n");
  }
}

}  // namespace
}  // namespace qelvo::e2e
