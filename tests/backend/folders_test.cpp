/*
 * Feeds whole chat documents through `folders::kept_local` and compares the dumped JSON. What
 * folder tools read, and the content handed to folder_write, must be swapped for one fixed text,
 * while everything else comes out unchanged.
 */
#include "backend/folders.hpp"

#include <gtest/gtest.h>

#include "backend/json.hpp"

namespace quorvia {
namespace {

TEST(KeptLocal, ReplacesOnlyWhatFolderToolsReadOrWrote) {
  // Dumped as JSON so that it brings its own quotes and escapes and can be spliced into the
  // expected texts as a value.
  const std::string kept = json::dump(std::string(folders::kKeptLocalText));
  struct Case {
    std::string_view label, in, want;
  };
  // Only call 1 changes, and it keeps its folder and path. Call 2 has a content argument but
  // belongs to another tool, and call 3 holds its arguments as a string instead of an object.
  const std::string write_call =
      R"({"messages":[{"role":"assistant","tool_calls":[)"
      R"({"id":"1","name":"folder_write","arguments":{"folder":"docs","path":"a.txt","content":"secret"}},)"
      R"({"id":"2","name":"docker_containers","arguments":{"content":"x"}},)"
      R"({"id":"3","name":"folder_write","arguments":"{\"content\":\"text form\"}"}]}]})";
  const std::string write_want =
      R"({"messages":[{"role":"assistant","tool_calls":[)"
      R"({"id":"1","name":"folder_write","arguments":{"folder":"docs","path":"a.txt","content":)" + kept + R"(}},)"
      R"({"id":"2","name":"docker_containers","arguments":{"content":"x"}},)"
      R"({"id":"3","name":"folder_write","arguments":"{\"content\":\"text form\"}"}]}]})";
  // An error from folder_read is replaced like any other result, and the folder_list message gains
  // a content it did not have. "Tool" stays because the role is compared with its case.
  const std::string results = R"({"messages":[{"role":"tool","name":"folder_read","content":"Error: no such file"},)"
                              R"({"role":"tool","name":"folder_list"},{"role":"Tool","name":"folder_find","content":"a"},)"
                              R"({"role":"tool","name":"folder_write","content":"wrote 4 bytes"}]})";
  const std::string results_want = R"({"messages":[{"role":"tool","name":"folder_read","content":)" + kept + R"(},)" +
                                   R"({"role":"tool","name":"folder_list","content":)" + kept + R"(},)" +
                                   R"({"role":"Tool","name":"folder_find","content":"a"},)"
                                   R"({"role":"tool","name":"folder_write","content":"wrote 4 bytes"}]})";
  const Case cases[] = {
      {"no messages", R"({"key":"chat"})", R"({"key":"chat"})"},
      {"messages not a list", R"({"messages":"x"})", R"({"messages":"x"})"},
      {"tool results", results, results_want},
      {"write calls", write_call, write_want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json once = folders::kept_local(*json::parse(c.in));
    EXPECT_EQ(json::dump(once), c.want);
    // A second pass over the result must change nothing.
    EXPECT_EQ(folders::kept_local(once), once);
  }
}

}  // namespace
}  // namespace quorvia
