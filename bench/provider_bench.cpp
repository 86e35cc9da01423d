// The cost of one model round outside the network, per dialect: turning a 200-message conversation into
// the request text, and reading an answer's text back into the common reply.
//
// The conversation repeats a block of four messages: a user message, an assistant message with two tool
// calls, and two tool results with a 2 KiB image each (200 messages, about 0.3 MB of request text).
#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/openai.hpp"
#include "backend/providers/providers.hpp"
#include "bench/bench_main.hpp"

namespace {

using namespace quorvia;

// Tested only between whole blocks of four: 200 gives 50 blocks, while 202 would give 51 blocks
// and 204 messages.
constexpr int kMessages = 200;

// Builds the same messages on each call, with nothing random, so request sizes can be compared
// between runs. The block number i runs from 0 to 49 and keeps ids, pages and paths distinct.
Json conversation() {
  // Both strings go into each of the 100 tool results, so the images make up 204,800 bytes of the
  // text and the results 40,000.
  const std::string image(2048, 'A');
  const std::string result(400, 'r');
  Json messages = Json::array();
  for (int i = 0; messages.size() < kMessages; ++i) {
    // The ids tie each result to its call: block 3 has call_3a and call_3b, which appear again
    // below as tool_call_id.
    const std::string a = "call_" + std::to_string(i) + "a";
    const std::string b = "call_" + std::to_string(i) + "b";
    messages.push_back(
        Json{{"role", "user"}, {"content", "Look at page " + std::to_string(i) + " and the notes, please."}});
    // The arguments mix a boolean, a fraction, integers, a nested array and a non-ASCII letter, so
    // writing the request covers more than plain ASCII strings.
    messages.push_back(Json{
        {"role", "assistant"},
        {"content", "Opening both."},
        {"tool_calls", Json::array({Json{{"id", a},
                                         {"name", "browser_screenshot"},
                                         {"arguments", Json{{"url", "https://example.com/" + std::to_string(i)},
                                                            {"full", true},
                                                            {"scale", 0.75}}}},
                                    Json{{"id", b},
                                         {"name", "read_file"},
                                         {"arguments", Json{{"path", "notes/é" + std::to_string(i) + ".txt"},
                                                            {"lines", Json::array({1, 40})}}}}})},
        {"raw", Json{{"provider", "deepseek"}, {"model", "deepseek-v4-pro"}, {"reasoning_content", "Two tools."}}}});
    // The results follow in the order of the calls, and each call gets exactly one, so no call in
    // the history stays unanswered.
    for (const auto& id : {a, b}) {
      messages.push_back(Json{{"role", "tool"},
                              {"tool_call_id", id},
                              {"content", result},
                              {"is_error", false},
                              {"images", Json::array({Json{{"media_type", "image/png"}, {"data", image}}})}});
    }
  }
  return messages;
}

// Twenty tools with the same small schema. All three builders take this one type, so the list
// serves each dialect unchanged.
std::vector<anthropic::ToolSpec> tools() {
  std::vector<anthropic::ToolSpec> out;
  for (int i = 0; i < 20; ++i) {
    out.push_back({"tool_" + std::to_string(i), "Does thing " + std::to_string(i) + ".",
                   Json{{"type", "object"}, {"properties", Json{{"x", Json{{"type", "string"}}}}}}});
  }
  return out;
}

// The first call builds the conversation and later calls return the same object. It is const
// because all the Build benchmarks read it; a change made by one would alter the input of the
// next.
const Json& shared_conversation() {
  static const Json c = conversation();
  return c;
}
const std::vector<anthropic::ToolSpec>& shared_tools() {
  static const auto t = tools();
  return t;
}

// The shared timing loop: each pass calls make for the body and dumps it to text, so both costs
// are in the figure, along with freeing the results. Make is a template parameter, which spares
// the indirect call of a std::function.
template <typename Build>
void build(benchmark::State& state, Build make) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::dump(make());
    // Overwritten on each pass; the input is the same each time, so the last size stands for all
    // of them.
    bytes = text.size();
    // Makes the text count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(text);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes);
}

// The prompt, conversation and tools are the same as in the other Build benchmarks, so a
// difference in time comes from the dialect's own builder.
void BuildAnthropic(benchmark::State& state) {
  build(state, [] { return anthropic::body("claude-sonnet-5", "Be brief.", shared_conversation(), shared_tools()); });
}
void BuildOpenAi(benchmark::State& state) {
  build(state, [] { return providers::openai_body("gpt-6-sol", "Be brief.", shared_conversation(), shared_tools()); });
}
// The lambda holds only the pointer, which is enough because the registrations pass string
// literals. Variants::of runs inside it, so looking up the variants is part of each timed pass.
void BuildChat(benchmark::State& state, const char* provider) {
  build(state, [provider] {
    return providers::local_body("m", "Be brief.", shared_conversation(), shared_tools(),
                                 providers::Variants::of(provider));
  });
}

// 674 characters, the same in all three answers, so the dialects differ in their wrapping and not
// in the text they carry.
const std::string kText =
    "Both pages show the same sign-in form; the notes list two open questions. " + std::string(600, 'x');

// One text block and then two tool calls, whose input is a nested object that the JSON parser
// reads along with the rest.
std::string anthropic_answer() {
  Json content = Json::array({Json{{"type", "text"}, {"text", kText}}});
  for (int i = 0; i < 2; ++i) {
    content.push_back(Json{{"type", "tool_use"},
                           {"id", "toolu_" + std::to_string(i)},
                           {"name", "read_file"},
                           {"input", Json{{"path", "notes/a.txt"}, {"lines", Json::array({1, 2})}}}});
  }
  return json::dump(Json{{"id", "msg_1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"content", content},
                         {"stop_reason", "tool_use"},
                         {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}});
}

// Here arguments is a string that itself holds JSON, so parsing the answer leaves it as text. The
// 4,000 characters of encrypted_content make up most of the answer.
std::string openai_answer() {
  Json output = Json::array({Json{{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", std::string(4000, 'e')}},
                             Json{{"type", "message"},
                                  {"role", "assistant"},
                                  {"content", Json::array({Json{{"type", "output_text"}, {"text", kText}}})}}});
  for (int i = 0; i < 2; ++i) {
    output.push_back(Json{{"type", "function_call"},
                          {"call_id", "call_" + std::to_string(i)},
                          {"name", "read_file"},
                          {"arguments", R"({"path": "notes/a.txt", "lines": [1, 2]})"}});
  }
  return json::dump(Json{{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", output}});
}

// Each call carries a 200-character signature under extra_content. Every ParseChat case reads this
// same text, so the cases differ only in the provider name given to local_reply.
std::string chat_answer() {
  Json calls = Json::array();
  for (int i = 0; i < 2; ++i) {
    calls.push_back(Json{{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", Json{{"name", "read_file"}, {"arguments", R"({"path": "notes/a.txt"})"}}},
                         {"extra_content", Json{{"google", Json{{"thought_signature", std::string(200, 's')}}}}}});
  }
  Json message{{"role", "assistant"}, {"content", kText}, {"reasoning_content", "Read both."}, {"tool_calls", calls}};
  return json::dump(
      Json{{"id", "chatcmpl-1"},
           {"object", "chat.completion"},
           {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})}});
}

// The text is made once, before the loop. A pass then covers parsing it and turning it into the
// reply. The parse result is dereferenced without a test, so the sample answer must remain valid
// JSON.
void ParseAnthropic(benchmark::State& state) {
  const std::string text = anthropic_answer();
  for (auto _ : state) {
    auto read = anthropic::reply(*json::parse(text));
    benchmark::DoNotOptimize(read);
  }
}
void ParseOpenAi(benchmark::State& state) {
  const std::string text = openai_answer();
  for (auto _ : state) {
    auto read = providers::openai_reply(*json::parse(text), "openai", "gpt-6-sol");
    benchmark::DoNotOptimize(read);
  }
}
void ParseChat(benchmark::State& state, const char* provider) {
  const std::string text = chat_answer();
  for (auto _ : state) {
    auto read = providers::local_reply(*json::parse(text), provider, "m");
    benchmark::DoNotOptimize(read);
  }
}

// Registration happens while the program's globals are set up, before main. The captured cases get
// their label in the name, as in BuildChat/local, which is what a filter on the command line
// matches.
BENCHMARK(BuildAnthropic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BuildOpenAi)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BuildChat, local, "local")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BuildChat, deepseek, "deepseek")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BuildChat, gemini, "gemini")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BuildChat, mistral, "mistral")->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseAnthropic)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseOpenAi)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseChat, local, "local")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseChat, deepseek, "deepseek")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseChat, gemini, "gemini")->Unit(benchmark::kMicrosecond);

}  // namespace

// By now all the benchmarks above are registered and kText is built, as both happen before main
// starts.
int main(int argc, char** argv) { return quorvia::bench::run_benchmarks(argc, argv); }
