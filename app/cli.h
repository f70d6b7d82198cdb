// The command-line surface: what the user typed, as a value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qelvo::app {

struct InitCmd {};
struct ImportCmd {};
struct WhoamiCmd {};
// A relay left out is the vault's active one (see resolve_relay in dispatch).
struct PublishCmd {
  std::optional<std::string> relay;
  std::optional<std::size_t> one_time;
};
struct ContactsAdd {
  std::string address;
  std::optional<std::string> name;
};
struct ContactsList {};
using ContactsAction = std::variant<ContactsAdd, ContactsList>;
struct ContactsCmd {
  ContactsAction action;
};
struct SendCmd {
  std::string address;  // an address, or a friend's nickname
  std::string message;
  std::optional<std::string> relay;
};
struct ReceiveCmd {
  std::optional<std::string> relay;
};
struct ChatCmd {
  std::string address;  // an address, or a friend's nickname
  std::optional<std::string> relay;
};

// Not in the help: the shell's completion asks for the contacts' nicknames
// and addresses, which are read without the passphrase.
struct CompleteContactsCmd {};

using Command = std::variant<InitCmd, ImportCmd, WhoamiCmd, PublishCmd, ContactsCmd, SendCmd,
                             ReceiveCmd, ChatCmd, CompleteContactsCmd>;

struct Cli {
  std::optional<std::filesystem::path> db;
  std::optional<Command> command;
};

// Either a command line to run, or the text the parser wants shown (help on
// standard output with status 0, a usage error on standard error with status 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;
  std::string err;
};

ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace qelvo::app
