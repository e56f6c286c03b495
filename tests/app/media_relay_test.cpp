// The host's start of the media relay: a stub relay in a program folder with a blank in its name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/media_relay.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;

// Waits until the file holds a whole report (the stub writes a last line "end").
std::string awaitReport(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    std::string text = slurp(file);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return slurp(file);
}

TEST(MediaRelay, StartsBesideTheProgramWithItsConfigurationAndOutputDiscarded) {
  TempHome home;
  const fs::path dir = home.path() / "program folder";
  fs::create_directories(dir / "mediamtx");
  const fs::path report = home.path() / "report.txt", go = home.path() / "go", ended = home.path() / "ended";
  const fs::path stub = dir / "mediamtx" / "mediamtx";
  {
    // The stub runs until the test lets it go (or a minute has passed), then says that it ended.
    std::ofstream out(stub);
    out << "#!/bin/sh\n"
           "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
           "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo \"$o\"; echo \"$e\";\n"
           "  [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-session; echo end; } > '"
        << report.string() << "'\necho camera password on stdout\n"
        << "i=0; while [ ! -e '" << go.string() << "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
        << ": > '" << ended.string() << "'\n";
  }
  ::chmod(stub.c_str(), 0755);

  EXPECT_EQ(mediaRelayCommand(dir),
            (std::vector<std::string>{(dir / "mediamtx/mediamtx").string(), (dir / "mediamtx/mediamtx.yml").string()}));
  EXPECT_TRUE(startMediaRelay(dir));
  EXPECT_FALSE(fs::exists(ended));  // not waited for: it runs until it is let go
  EXPECT_EQ(awaitReport(report), "1\n" + (dir / "mediamtx/mediamtx.yml").string() +
                                     "\n/dev/null\n/dev/null\nown-session\nend\n");
  std::ofstream{go};
  for (int i = 0; i < 3000 && !fs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(MediaRelay, MissingRelayIsNoError) {
  TempHome home;
  EXPECT_FALSE(startMediaRelay(home.path() / "nowhere"));
}

}  // namespace
}  // namespace cvm::test
