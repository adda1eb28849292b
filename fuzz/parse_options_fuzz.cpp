// The option phase on an argument vector built from the input split at NUL bytes (element 0 is
// the program's name): whatever the arguments, parse_options must stay inside the vector and
// return an index that the driver can use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"fsktape"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  // Exactly argc + 1 elements, the last one null as in a real argv, so that any read past the
  // end of the vector is seen by AddressSanitizer.
  const int argc = static_cast<int>(args.size());
  std::unique_ptr<const char*[]> argv(new const char*[args.size() + 1]);
  for (size_t i = 0; i < args.size(); ++i) argv[i] = args[i].c_str();
  argv[args.size()] = nullptr;

  run_settings settings;
  const int first = parse_options(argc, argv.get(), settings);

  // A model of the option phase: the first argument that is empty or does not start with '-'
  // ends it, as do "--help" and "--version", a value option takes the next argument whatever it
  // is, any other unknown argument is a wrong option. A value option with nothing after it may
  // end the phase like the end of the arguments (0) or be refused (-1).
  int expected = 0;
  bool dangling_value = false;
  bool picture = false;
  for (int i = 1; i < argc; ++i) {
    const std::string& arg = args[static_cast<size_t>(i)];
    if (arg.empty() || arg[0] != '-') {
      expected = i;
      break;
    }
    if (arg == "--help" || arg == "--version") {
      expected = arg == "--help" ? options_want_help : options_want_version;
      break;
    }
    if (arg == "-s" || arg == "-m" || arg == "-t" || arg == "-o" || arg == "-report") {
      if (i + 1 >= argc) dangling_value = true;
      ++i;
      continue;
    }
    if (arg != "-300" && arg != "-600" && arg != "-1200" && arg != "-display" &&
        arg != "-matched" && arg != "-best" && arg != "-merge" && arg != "-picture" &&
        arg != "-live") {
      expected = -1;
      break;
    }
    picture = picture || arg == "-picture";
  }
  if (dangling_value)
    FUZZ_CHECK(first == 0 || first == -1);
  else
    FUZZ_CHECK(first == expected);
  FUZZ_CHECK(settings.baud == 300 || settings.baud == 600 || settings.baud == 1200);
  FUZZ_CHECK(!settings.merge || settings.best);  // -merge reads every take every way
  // -report writes the report of -best, which it turns on.
  if (first > 0 && !settings.report.empty()) FUZZ_CHECK(settings.best);
  // Only an option before the first file turns the picture on.
  if (first > 0) FUZZ_CHECK(settings.picture == picture);
  return 0;
}
