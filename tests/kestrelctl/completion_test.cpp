// The bash completion (tools/kestrelctl/completion.bash) in a real bash: commands, options, the
// catalogue's attribute names and the devices of the default machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "runKestrelctl.h"

namespace kestrelctl_test {
namespace {

// What <Tab> offers after `typed` (kestrelctl's own path stands for "kestrelctl").
std::vector<std::string> complete(const std::string& typed) {
  // A trailing space in `typed` matters: "get " asks for the next word, while "get" would still be
  // completing the command.
  std::string line = std::string(KESTRELCTL_PATH) + " " + typed;
  // COMP_WORDS and COMP_CWORD are the same for each call, so what was typed reaches the function
  // through COMP_LINE alone, with COMP_POINT putting the cursor at its end.
  std::string script = "source '" KESTRELCTL_SOURCE_DIR "/tools/kestrelctl/completion.bash'\n"
                       "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(\"" KESTRELCTL_PATH "\"); COMP_CWORD=1\n"
                       "_kestrelctl\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // With -c, the word after the script becomes $0 and the next one $1. The typed line thus arrives
  // as data, and bash does not parse it as part of the script.
  Outcome outcome = runProgram("/bin/bash", {"--norc", "-c", script, "complete", line});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> words;
  std::istringstream in(outcome.out);
  for (std::string word; std::getline(in, word);) {
    // With no candidates, printf still prints one empty line; dropping it gives an empty list.
    if (!word.empty()) words.push_back(word);
  }
  // Makes the comparison independent of the order of the candidates, so the expected lists must be
  // written sorted.
  std::sort(words.begin(), words.end());
  return words;
}

using Words = std::vector<std::string>;

TEST(KestrelctlCompletion, CommandsOptionsAttributesAndDevices) {
  // Both names start with "la" and neither is expected from the default catalogue, so offering
  // them shows that --catalogue was honoured.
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
  // The typed path lacks the five characters of ".json", so the file name has to be completed from
  // disk. Membership is enough, as other files may share the prefix.
  EXPECT_NE(std::find(files.begin(), files.end(), catalogue), files.end()) << catalogue;
  Words catalogues = complete("--catalogue " + catalogue.substr(0, catalogue.size() - 5));
  EXPECT_NE(std::find(catalogues.begin(), catalogues.end(), catalogue), catalogues.end());
}

}  // namespace
}  // namespace kestrelctl_test
