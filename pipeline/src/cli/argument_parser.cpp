/*
 * Matches a program's arguments against a tree of command descriptions and yields typed values,
 * nested one level per subcommand. A single loop reads the tokens from left to right and sends
 * each to the handler for a long option, a short cluster, a subcommand or a positional. Values
 * pass through one conversion, whether typed by the user or taken from a default. Entering a
 * subcommand first completes the level being left, then moves the current command, its matches and
 * its path down together. Requests for help or the version travel as errors too, which ends the
 * matching at once.
 */
#include "argument_parser.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "argument_names.hpp"
#include "closest_word.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {

// Moves the value out and removes its entry, so a second call with the same id gives nothing.
std::optional<ArgumentValue> ArgumentMatches::take(std::string_view id) {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  ArgumentValue value = std::move(it->second);
  values.erase(it);
  return value;
}

// Help shown because a level was left empty is not in this list: it counts as a usage error and so
// gets exit code 2.
bool ArgumentError::to_standard_output() const {
  return kind == ArgumentErrorKind::DisplayHelp || kind == ArgumentErrorKind::DisplayVersion;
}

int ArgumentError::exit_code() const {
  return to_standard_output() ? 0 : 2;
}

// Reads decimal digits after at most one leading "+": "+7" and "007" both give 7. A lone "+" is
// kept as it is and fails as an invalid digit, as does "-5". The error texts are literals, so the
// views handed back stay valid.
std::expected<std::uint64_t, std::string_view> parse_count(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives the limit (kMax - 5) / 10 = 1844674407370955161 and
    // passes, making exactly kMax; digit 6 gives the limit 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// A token that names an option (or a cluster of short ones) rather than a value: "-" alone and
// anything after "--" are values.
bool looks_like_option(std::string_view token) {
  // A negative number such as "-5" also counts as an option here, so it cannot be given as a
  // separate value before "--".
  return token.size() > 1 && token.front() == '-';
}

// The matching of one argument list, one command level at a time.
class Matcher {
 public:
  // Keeps a pointer to the root and a view of the arguments, so both must outlive the matcher.
  Matcher(const CommandSpec& root, std::span<const std::string> args) : command_(&root), args_(args) {
    path_.emplace_back(root.name);
  }

  std::expected<ArgumentMatches, ArgumentError> run() {
    // The matches are built in this local and `matches_` points into it, so a Matcher serves for
    // one run only.
    ArgumentMatches top;
    matches_ = &top;
    std::size_t next = 1;  // args_[0] is the program name
    while (next < args_.size()) {
      // `next` already points past the token when a handler runs, so an option that needs a value
      // finds it there and advances `next` itself.
      const std::string& token = args_[next++];
      // Set before the handlers run, because enter_subcommand clears it again for the level it
      // opens.
      given_at_this_level_ = true;
      std::optional<ArgumentError> error;
      // The order of these tests matters: "--" also starts with "--", and a long option also looks
      // like a short cluster. Only the first "--" of a level is a separator; a later one is a
      // positional value.
      if (!values_only_ && token == "--") {
        values_only_ = true;
      } else if (!values_only_ && token.starts_with("--")) {
        error = long_option(token, next);
      } else if (!values_only_ && looks_like_option(token)) {
        error = short_options(token, next);
      } else if (!values_only_ && !command_->subcommands.empty()) {
        // "help" is special only where subcommands exist; elsewhere it is an ordinary positional.
        // After "--" neither it nor a subcommand name is recognized.
        if (token == "help") return std::unexpected(help_subcommand(next));
        error = enter_subcommand(token);
      } else {
        error = positional(token);
      }
      if (error) return std::unexpected(std::move(*error));
    }
    // Completes the deepest level only; each level above was completed when its subcommand was
    // entered.
    if (auto error = finish_level()) return std::unexpected(std::move(*error));
    return top;
  }

 private:
  // Copies the path matched so far, so the error names the command level at which matching
  // stopped.
  ArgumentError make_error(ArgumentErrorKind kind, std::string message = {}) const {
    return ArgumentError{kind, path_, std::move(message)};
  }

  // An unknown word, with the closest of the words valid in its place ("prefix" + candidate).
  ArgumentError unknown_word(ArgumentErrorKind kind, std::string message, std::string_view word,
                             std::span<const std::string_view> valid, std::string_view prefix) const {
    ArgumentError error = make_error(kind, std::move(message));
    if (auto closest = closest_word(word, valid))
      error.suggestion = std::string(prefix) + std::string(*closest);
    return error;
  }

  // The long option names of this level, the built-in ones included.
  std::vector<std::string_view> long_names() const {
    std::vector<std::string_view> names;
    for (const ArgumentSpec& argument : command_->arguments) {
      if (!argument.positional()) names.push_back(argument.long_name);
    }
    names.emplace_back("help");
    // The version option is suggested only where it would be accepted, that is, on a command that
    // has a version.
    if (!command_->version.empty()) names.emplace_back("version");
    return names;
  }

  // The subcommand names of this level, the built-in "help" included when `with_help`.
  std::vector<std::string_view> subcommand_names(bool with_help) const {
    std::vector<std::string_view> names;
    for (const CommandSpec& subcommand : command_->subcommands) names.push_back(subcommand.name);
    if (with_help) names.emplace_back("help");
    return names;
  }

  ArgumentError help(bool long_form) const {
    ArgumentError error = make_error(ArgumentErrorKind::DisplayHelp);
    error.long_help = long_form;
    return error;
  }

  const ArgumentSpec* find_long(std::string_view name) const {
    for (const ArgumentSpec& argument : command_->arguments) {
      // The built-in help and version options are not found here. Callers try them only after a
      // null result, so a declared option of the same name wins.
      if (!argument.positional() && argument.long_name == name) return &argument;
    }
    return nullptr;
  }

  const ArgumentSpec* find_short(char name) const {
    for (const ArgumentSpec& argument : command_->arguments) {
      if (!argument.positional() && argument.short_name == name) return &argument;
    }
    return nullptr;
  }

  // The option's value: the text after "=" or glued to a short name, else the next token unless
  // that is an option itself.
  std::expected<std::string, ArgumentError> option_value(const ArgumentSpec& argument,
                                                         std::optional<std::string_view> attached,
                                                         std::size_t& next) const {
    // Attached text is taken as it stands, even when empty or starting with "-": "--path=-x" gives
    // "-x", while "--path -x" fails for want of a value.
    if (attached) return std::string(*attached);
    // `next` advances only when the token is taken, so a refused one is not consumed.
    if (next < args_.size() && !looks_like_option(args_[next])) return args_[next++];
    return std::unexpected(make_error(
        ArgumentErrorKind::NoValue,
        fmt::format("a value is required for '{}' but none was supplied", argument_display(argument))));
  }

  std::optional<ArgumentError> store(const ArgumentSpec& argument, std::string raw) {
    // A repeated argument is an error instead of the last one winning; this covers flags as well,
    // so "-ff" is refused.
    if (matches_->values.contains(argument.id)) {
      return make_error(
          ArgumentErrorKind::ArgumentConflict,
          fmt::format("the argument '{}' cannot be used multiple times", argument_display(argument)));
    }
    auto value = convert(argument, std::move(raw));
    if (!value) return std::move(value.error());
    matches_->values.emplace(argument.id, std::move(*value));
    return std::nullopt;
  }

  std::expected<ArgumentValue, ArgumentError> convert(const ArgumentSpec& argument, std::string raw) const {
    // The system would take a path or name only up to its NUL, so "root\0x" would name "root".
    if (const auto nul = raw.find('\0'); nul != std::string::npos) {
      // The position is a byte offset from 0: for "root\0x" it is 4.
      return std::unexpected(make_error(
          ArgumentErrorKind::InvalidValue,
          fmt::format("invalid value '{}' for '{}': nul byte found in provided data at position: {}",
                      printable(raw), argument_display(argument), nul)));
    }
    switch (argument.kind) {
      case ValueKind::Flag:
        // The raw text of a flag is not read: being given at all means true. The false of an
        // absent flag comes from finish_arguments.
        return true;
      case ValueKind::Path:
        // A path is not tested for UTF-8, since file names on some systems may hold other bytes;
        // text values are tested.
        return std::filesystem::path(std::move(raw));
      case ValueKind::Text:
        if (!utf8::is_valid(raw)) {
          return std::unexpected(make_error(ArgumentErrorKind::InvalidUtf8,
                                            "invalid UTF-8 was detected in one or more arguments"));
        }
        return raw;
      case ValueKind::Count: {
        auto count = parse_count(raw);
        if (!count) {
          return std::unexpected(make_error(ArgumentErrorKind::InvalidValue,
                                            fmt::format("invalid value '{}' for '{}': {}", printable(raw),
                                                        argument_display(argument), count.error())));
        }
        return *count;
      }
    }
    // Reached only for a kind outside the cases above, since each of them returns.
    return std::unexpected(make_error(ArgumentErrorKind::InvalidValue, "unknown value kind"));
  }

  std::optional<ArgumentError> long_option(std::string_view token, std::size_t& next) {
    std::string_view name = token.substr(2);
    std::optional<std::string_view> attached;
    // Only the first "=" separates, so "--path=a=b" gives the name "path" and the value "a=b".
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const ArgumentSpec* argument = find_long(name);
    if (argument == nullptr) {
      if (name == "help") return help(true);
      if (name == "version" && !command_->version.empty())
        return make_error(ArgumentErrorKind::DisplayVersion);
      return unknown_word(ArgumentErrorKind::UnknownArgument,
                          fmt::format("unexpected argument '--{}' found", printable(name)), name,
                          long_names(), "--");
    }
    if (argument->kind == ValueKind::Flag) {
      // A flag takes no value, so "--force=yes" is refused here instead of being read as true.
      if (attached) {
        return make_error(ArgumentErrorKind::UnexpectedValue,
                          fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      printable(*attached), argument_display(*argument)));
      }
      return store(*argument, {});
    }
    auto value = option_value(*argument, attached, next);
    if (!value) return std::move(value.error());
    return store(*argument, std::move(*value));
  }

  // A cluster such as "-fp PATH", "-pPATH" or "-p=PATH".
  std::optional<ArgumentError> short_options(std::string_view token, std::size_t& next) {
    // Flags let the loop go on, and the first option that takes a value ends it. In "-fp PATH", f
    // is stored, then p has nothing left in the token and takes "PATH" from the next one.
    for (std::size_t at = 1; at < token.size(); ++at) {
      const char name = token[at];
      // A byte of 0x80 or above is part of a longer UTF-8 character, so it is never looked up as a
      // short name.
      const ArgumentSpec* argument = static_cast<unsigned char>(name) < 0x80 ? find_short(name) : nullptr;
      if (argument == nullptr) {
        if (name == 'h') return help(false);
        if (name == 'V' && !command_->version.empty()) return make_error(ArgumentErrorKind::DisplayVersion);
        // A non-ASCII character is shown whole, not as its first byte.
        const std::string_view shown =
            static_cast<unsigned char>(name) < 0x80 ? token.substr(at, 1) : token.substr(at);
        return make_error(ArgumentErrorKind::UnknownArgument,
                          fmt::format("unexpected argument '-{}' found", printable(shown)));
      }
      if (argument->kind == ValueKind::Flag) {
        if (auto error = store(*argument, {})) return error;
        continue;
      }
      std::optional<std::string_view> attached;
      // The rest of the token is the value, less one leading "=". "-p=PATH" gives "PATH", "-p==x"
      // gives "=x", and "-p=" gives an empty value without touching the next token.
      if (at + 1 < token.size()) {
        std::string_view rest = token.substr(at + 1);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
      auto value = option_value(*argument, attached, next);
      if (!value) return std::move(value.error());
      // Returns because the remaining characters, if there were some, were the value and must not
      // be read as more options.
      return store(*argument, std::move(*value));
    }
    return std::nullopt;
  }

  std::optional<ArgumentError> positional(const std::string& token) {
    std::size_t seen = 0;
    for (const ArgumentSpec& argument : command_->arguments) {
      if (!argument.positional()) continue;
      // Positionals fill in the order they are declared, one token each. With one already taken,
      // the first one declared is passed over (0 against 1) and the second matches.
      if (seen++ == positionals_taken_) {
        ++positionals_taken_;
        return store(argument, token);
      }
    }
    // Every declared positional has its value already, or the command declares none.
    return make_error(ArgumentErrorKind::UnknownArgument,
                      fmt::format("unexpected argument '{}' found", printable(token)));
  }

  const CommandSpec* find_subcommand(std::string_view name) const {
    for (const CommandSpec& subcommand : command_->subcommands) {
      if (subcommand.name == name) return &subcommand;
    }
    return nullptr;
  }

  std::optional<ArgumentError> enter_subcommand(std::string_view name) {
    const CommandSpec* subcommand = find_subcommand(name);
    if (subcommand == nullptr) {
      return unknown_word(ArgumentErrorKind::InvalidSubcommand,
                          fmt::format("unrecognized subcommand '{}'", printable(name)), name,
                          subcommand_names(true), "");
    }
    // Must come before the switch below, since it reads the command and matches of the level being
    // left. It follows that the parent's required arguments have to stand before the subcommand's
    // name.
    if (auto error = finish_arguments()) return error;
    matches_->subcommand_name = subcommand->name;
    matches_->subcommand = std::make_unique<ArgumentMatches>();
    // The new matches are owned by the parent's, on the heap, so this pointer holds while deeper
    // levels are added.
    matches_ = matches_->subcommand.get();
    command_ = subcommand;
    path_.emplace_back(subcommand->name);
    // The per-level state starts afresh, so an empty subcommand can show its own help and its
    // positionals count from the first.
    given_at_this_level_ = false;
    values_only_ = false;
    positionals_taken_ = 0;
    return std::nullopt;
  }

  // "help", optionally followed by the names of a subcommand path below this level.
  ArgumentError help_subcommand(std::size_t next) {
    // Walks down without storing matches, which is fine because the caller returns the result at
    // once. "help a b" shows the help of b below a; an unknown name stops the walk.
    for (; next < args_.size(); ++next) {
      const CommandSpec* subcommand = find_subcommand(args_[next]);
      if (subcommand == nullptr) {
        // "help" is left out of the suggestions because find_subcommand knows only the declared
        // names, so it would not be accepted here.
        return unknown_word(ArgumentErrorKind::InvalidSubcommand,
                            fmt::format("unrecognized subcommand '{}'", printable(args_[next])), args_[next],
                            subcommand_names(false), "");
      }
      command_ = subcommand;
      path_.emplace_back(subcommand->name);
    }
    return help(true);
  }

  // Required arguments and defaults of the level being left.
  std::optional<ArgumentError> finish_arguments() {
    std::vector<std::string> missing;
    for (const ArgumentSpec& argument : command_->arguments) {
      // A value that was given wins over any default.
      if (matches_->values.contains(argument.id)) continue;
      if (argument.required) {
        // Missing arguments are gathered, not reported one by one, so that a single message lists
        // them all.
        missing.push_back(argument_display(argument));
      } else if (argument.kind == ValueKind::Flag) {
        // Every flag of a completed level therefore has an entry, whereas an optional value
        // without a default has none.
        matches_->values.emplace(argument.id, false);
      } else if (!argument.default_value.empty()) {
        // A default goes through the same conversion as typed text, so it has to be valid for its
        // kind.
        if (auto error = store(argument, std::string(argument.default_value))) return error;
      }
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const std::string& name : missing) message.append("\n  ").append(name);
    return make_error(ArgumentErrorKind::MissingRequiredArgument, std::move(message));
  }

  std::optional<ArgumentError> finish_level() {
    // Tested first, because a bare command with required arguments should show its help and not
    // the list of what is missing.
    if (!given_at_this_level_ && command_->help_when_empty) {
      return make_error(ArgumentErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    }
    if (auto error = finish_arguments()) return error;
    // Comes after the arguments, so a missing required argument is reported ahead of a missing
    // subcommand.
    if (command_->subcommand_required && !matches_->subcommand) {
      return make_error(
          ArgumentErrorKind::MissingSubcommand,
          fmt::format("'{}' requires a subcommand but one was not provided", fmt::join(path_, " ")));
    }
    return std::nullopt;
  }

  // This and `matches_` describe the same level and must move together, or values would be stored
  // under the wrong command.
  const CommandSpec* command_;
  std::span<const std::string> args_;
  std::vector<std::string> path_;
  ArgumentMatches* matches_ = nullptr;
  bool given_at_this_level_ = false;
  // Set by "--" and kept until the arguments end, so everything after it is positional.
  bool values_only_ = false;
  std::size_t positionals_taken_ = 0;
};

}  // namespace

// A fresh matcher for each call, so no state is carried from one argument list to the next.
std::expected<ArgumentMatches, ArgumentError> match_arguments(const CommandSpec& root,
                                                              std::span<const std::string> args) {
  return Matcher(root, args).run();
}

}  // namespace kestrix::cli
