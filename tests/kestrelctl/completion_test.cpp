// The bash completion (tools/kestrelctl/completion.bash) in a real bash: commands, options, the
// catalogue's attribute names and the devices of the default machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "runKestrelctl.h"

namespace kestrelctl_test {
namespace {

// What <Tab> offers after `typed`; `program` is the program word as typed (by default
// kestrelctl's own path). bash hands the completion the words as typed, quotes included. An
// offer of file names, which bash is to quote as it puts them in, comes with "(compopt -o
// filenames)".
std::vector<std::string> complete(const std::string& typed, const std::string& program = KESTRELCTL_PATH) {
  std::string line = program + " " + typed;
  std::string script = "source '" KESTRELCTL_SOURCE_DIR "/tools/kestrelctl/completion.bash'\n"
                       "compopt() { echo \"(compopt $*)\"; }\n"
                       "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(\"$2\"); COMP_CWORD=1\n"
                       "_kestrelctl\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  Outcome outcome = runProgram("/bin/bash", {"--norc", "-c", script, "complete", line, program});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> words;
  std::istringstream in(outcome.out);
  for (std::string word; std::getline(in, word);) {
    if (!word.empty()) words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  return words;
}

using Words = std::vector<std::string>;

TEST(KestrelctlCompletion, CommandsOptionsAttributesAndDevices) {
  std::string catalogue = writeFile("completion-catalogue.json", R"([{"name": "lanes", "id": 7, "type": "u32"},
                                                                     {"name": "label", "id": 10, "type": "text"}])");
  struct Case {
    std::string typed;
    Words offered;
  } cases[] = {
      {"", {"firmware", "get", "list", "set", "show", "watch"}},
      {"fi", {"firmware"}},
      {"--json s", {"set", "show"}},
      {"firmware ", {"apply", "load"}},
      {"get ", {"00:02.0", "01:00.0", "0x0010", "0x0100", "0x8011", "80:02.1"}},
      {"get 0x01", {"0x0100"}},
      {"get 80:", {"02.1"}},  // bash replaces only what follows the colon
      {"get 0x0010 temp", {"temperature"}},
      {"set 0x0010 be", {"beacon"}},
      {"set 0x0010 ", {"alias", "beacon"}},  // only what can be written
      {"get 0x0010 a", {"alias"}},
      {"--catalogue " + catalogue + " get 0x0010 l", {"label", "lanes"}},
      {"get --catalogue " + catalogue + " 0x0010 la", {"label", "lanes"}},
      {"list --t", {"--tree"}},
      {"firmware load --d", {"--dry-run"}},
      {"firmware load 0x0010 --firmware-version 2.5.0 --a", {"--apply"}},
      {"list -s ", {}},
      {"get 0x0010 temperature ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.typed), c.offered) << "'" << c.typed << "'";
  // A file for the image and for --catalogue.
  Words files = complete("firmware load 0x0010 " + catalogue.substr(0, catalogue.size() - 5));
  EXPECT_NE(std::find(files.begin(), files.end(), catalogue), files.end()) << catalogue;
  Words catalogues = complete("--catalogue " + catalogue.substr(0, catalogue.size() - 5));
  EXPECT_NE(std::find(catalogues.begin(), catalogues.end(), catalogue), catalogues.end());
}

TEST(KestrelctlCompletion, ProgramTypedAsAPathWithSpaces) {
  // kestrelctl of an unpacked tree under a folder with spaces, typed quoted or escaped.
  std::string folder = testing::TempDir() + "/kestrel tree/bin";
  ASSERT_EQ(runProgram("/bin/mkdir", {"-p", folder}).exitStatus, 0);
  std::string program = folder + "/kestrelctl";
  runProgram("/bin/ln", {"-sf", KESTRELCTL_PATH, program});
  std::string escaped;
  for (char c : program) {
    if (c == ' ') escaped += '\\';
    escaped += c;
  }
  for (const std::string& typed : {"\"" + program + "\"", "'" + program + "'", escaped}) {
    EXPECT_EQ(complete("", typed), (Words{"firmware", "get", "list", "set", "show", "watch"})) << typed;
    EXPECT_EQ(complete("get 0x0010 temp", typed), Words{"temperature"}) << typed;
    EXPECT_EQ(complete("show 0x01", typed), Words{"0x0100"}) << typed;
  }
}

std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}

TEST(KestrelctlCompletion, FilesAndCataloguesWithSpacesQuotedOrEscaped) {
  std::string folder = testing::TempDir() + "/firmware images";
  ASSERT_EQ(runProgram("/bin/mkdir", {"-p", folder + "/older ones"}).exitStatus, 0);
  std::string image = writeFile("unused.bin", "");
  ASSERT_EQ(runProgram("/bin/cp", {image, folder + "/x8 image.bin"}).exitStatus, 0);
  std::string catalogue = writeFile("my catalogue.json", R"([{"name": "lanes", "id": 7, "type": "u32"},
                                                             {"name": "label", "id": 10, "type": "text"}])");
  // A file, typed escaped or in quotes, is found whole, and offered as a file name (bash quotes
  // the space and ends a folder with '/').
  for (const std::string& typed : {escaped(folder) + "/x8", "\"" + folder + "/x8", "'" + folder + "/x8"}) {
    EXPECT_EQ(complete("firmware load 0x0010 " + typed), (Words{"(compopt -o filenames)", folder + "/x8 image.bin"}))
        << typed;
  }
  EXPECT_EQ(complete("firmware load 0x0010 " + escaped(folder) + "/old"),
            (Words{"(compopt -o filenames)", folder + "/older ones"}));
  // The catalogue named with spaces, escaped, quoted or after '=', gives the names.
  for (const std::string& named : {escaped(catalogue), "\"" + catalogue + "\"", "'" + catalogue + "'"}) {
    EXPECT_EQ(complete("--catalogue " + named + " get 0x0010 la"), (Words{"label", "lanes"})) << named;
    EXPECT_EQ(complete("get --catalogue=" + named + " 0x0010 la"), (Words{"label", "lanes"})) << named;
  }
  Words catalogues = complete("--catalogue=" + escaped(catalogue.substr(0, catalogue.size() - 5)));
  EXPECT_EQ(catalogues, (Words{"(compopt -o filenames)", catalogue}));
  EXPECT_EQ(complete("--catalogue " + escaped(catalogue.substr(0, catalogue.size() - 5))),
            (Words{"(compopt -o filenames)", catalogue}));
}

TEST(KestrelctlCompletion, RegisteredForTheProgramWordQuoted) {
  // bash looks the program word up as typed: "/opt/my tools/kestrelctl" is found by the part
  // after its last '/', kestrelctl" (and with single quotes kestrelctl').
  std::string script = "source '" KESTRELCTL_SOURCE_DIR "/tools/kestrelctl/completion.bash'\n"
                       "complete -p kestrelctl 'kestrelctl\"' \"kestrelctl'\"\n";
  Outcome outcome = runProgram("/bin/bash", {"--norc", "-c", script});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(lines(outcome.out).size(), 3u) << outcome.out;
}

}  // namespace
}  // namespace kestrelctl_test
