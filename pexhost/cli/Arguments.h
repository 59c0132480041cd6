// A small command-line reader shared by pexhost's commands: options as `--name VALUE` or
// `--name=VALUE`, flags as `--name`, and the words in between kept in order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pexhost {

class Arguments {
public:
    // value_options take a value; flag_options take none. Anything else starting with
    // "--" is an error, reported by error().
    Arguments(const std::vector<std::string> &args, const std::set<std::string> &value_options,
              const std::set<std::string> &flag_options);

    bool has(const std::string &name) const { return values_.count(name) != 0; }
    std::optional<std::string> value(const std::string &name) const;
    std::vector<std::string> all(const std::string &name) const;
    const std::vector<std::string> &words() const { return words_; }
    const std::string &error() const { return error_; }

private:
    std::multimap<std::string, std::string> values_;
    std::vector<std::string> words_;
    std::string error_;
};

// The system directory named by --sysdir, or $PEXHOST_SYSDIR, or the current directory:
// made absolute, ending in '/'. Empty when it is not a directory (error says why).
std::string resolve_system_directory(const std::optional<std::string> &given, std::string &error);

// The directory holding the running pexhost program.
std::string program_directory();

} // namespace pexhost
