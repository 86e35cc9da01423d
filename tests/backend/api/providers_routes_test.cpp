#include "backend/api/providers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::providers {
namespace {

using testing::PeerAnswer;
using testing::ProviderPeer;

constexpr std::string_view kLocalAddressError =
    "The server address must start with http:// or https:// and name a host.";

class ProviderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    app_->state()->providers_changed = [this] { ++changed_; };
  }

  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  Json call_json(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 std::uint16_t want_status = 200) {
    const Reply reply = call(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(reply.status, want_status) << reply.body;
    return json::parse(reply.body).value_or(Json(nullptr));
  }
  // The detail of an error answer with the given status.
  std::string error(std::string method, std::string target, std::optional<std::string> body,
                    std::uint16_t want_status) {
    const Json answer = call_json(std::move(method), std::move(target), std::move(body), want_status);
    EXPECT_EQ(answer.size(), 1u) << "no code, no cloud: " << json::dump(answer);
    return answer.value("detail", "");
  }
  Json save(std::string_view provider, const Json& body) {
    return call_json("PUT", "/api/v1/config/ai-providers/" + std::string(provider), json::dump(body));
  }
  std::string save_error(std::string_view provider, const Json& body) {
    return error("PUT", "/api/v1/config/ai-providers/" + std::string(provider), json::dump(body), 422);
  }
  Json test_address(std::string_view provider, const Json& body) {
    return call_json("POST", "/api/v1/config/ai-providers/" + std::string(provider) + "/test", json::dump(body));
  }

  // The stored rows of the credentials table: name, vendor, token, base address.
  struct Row {
    std::string name, vendor, token;
    std::optional<std::string> base_url;
  };
  std::vector<Row> rows() {
    return app_->state()
        ->db
        ->with([](db::Conn& conn) -> db::Result<std::vector<Row>> {
          auto stmt =
              conn.prepare("SELECT NAME, VENDOR, SECRET_VALUE, BASE_URL FROM config_CREDENTIALS ORDER BY CREATED_AT");
          if (!stmt) return std::unexpected(stmt.error());
          std::vector<Row> out;
          while (stmt->step().value_or(false)) {
            out.push_back({stmt->text_or_empty(0), stmt->text_or_empty(1), stmt->text_or_empty(2), stmt->text(3)});
          }
          return out;
        })
        .value();
  }
  std::string stored_key(std::string_view provider) {
    auto connection = connection_for(*app_->state(), *models::provider(provider)).value();
    return connection ? connection->key : "<none>";
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::atomic<int> changed_{0};
};

TEST_F(ProviderRoutesTest, ListsTheCatalogInOrder) {
  const Json list = call_json("GET", "/api/v1/config/ai-providers");
  ASSERT_EQ(list["rows"].size(), 9u);
  std::vector<std::string> ids;
  for (const Json& row : list["rows"]) {
    ids.push_back(row["provider"]);
    EXPECT_EQ(row["configured"], false);
    EXPECT_EQ(row["has_key"], false);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic", "gemini", "alibaba", "deepseek", "mistral", "sakana",
                                           "sakura", "local"}));
  EXPECT_EQ(json::dump(list["rows"][3]),
            R"x({"provider":"alibaba","label":"Alibaba Cloud (Qwen)","configured":false,"updated_at":null,)x"
            R"("base_url":null,"has_key":false,"key_kind":"per_region","key_prefix":"sk-","address_kind":"region",)"
            R"("model_listing":"server","widely_used":false,"home_region":"CN","home_rank":1})");
}

// Each row says what its card asks for (the kind of key and its usual start, the address, the model listing)
// and where it is drawn (the first column, or first among its region's).
TEST_F(ProviderRoutesTest, RowsDescribeTheirKeyAddressAndModels) {
  struct Case {
    std::string_view id, key_kind;
    Json key_prefix;
    std::string_view address_kind, model_listing;
    bool widely_used;
    Json home_region;
    int home_rank;
  };
  const Case kCases[] = {
      {"openai", "one", "sk-", "fixed", "catalog", true, nullptr, 0},
      {"anthropic", "one", "sk-ant-", "fixed", "catalog", true, nullptr, 0},
      {"gemini", "one", "AIza", "fixed", "server", true, nullptr, 0},
      {"alibaba", "per_region", "sk-", "region", "server", false, "CN", 1},
      {"deepseek", "one", "sk-", "fixed", "server", false, "CN", 0},
      {"mistral", "one", nullptr, "fixed", "server", false, "FR", 0},
      {"sakana", "one", nullptr, "fixed", "server", false, "JP", 0},
      {"sakura", "id_secret", nullptr, "fixed", "server", false, "JP", 1},
      {"local", "optional", nullptr, "typed", "server", true, nullptr, 0},
  };
  const Json list = call_json("GET", "/api/v1/config/ai-providers");
  ASSERT_EQ(list["rows"].size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const Json& row = list["rows"][i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(row["provider"], c.id);
    EXPECT_EQ(row["key_kind"], c.key_kind);
    EXPECT_EQ(row["key_prefix"], c.key_prefix);
    EXPECT_EQ(row["address_kind"], c.address_kind);
    EXPECT_EQ(row["model_listing"], c.model_listing);
    EXPECT_EQ(row["widely_used"], c.widely_used);
    EXPECT_EQ(row["home_region"], c.home_region);
    EXPECT_EQ(row["home_rank"], c.home_rank);
  }
  // A saved or removed row keeps them.
  const Json saved = save("local", Json{{"base_url", "http://127.0.0.1:11434/v1"}});
  EXPECT_EQ(saved["key_kind"], "optional");
  EXPECT_EQ(saved["address_kind"], "typed");
  EXPECT_EQ(call_json("DELETE", "/api/v1/config/ai-providers/sakura")["key_kind"], "id_secret");
}

// Python's own Fernet reads the stored token back to the trimmed key.
std::string python_decrypt(const std::filesystem::path& key_file, const std::string& token,
                           const std::filesystem::path& work) {
  std::ofstream(work / "decrypt.py") << "import sys\nfrom cryptography.fernet import Fernet\n"
                                        "key = open(sys.argv[1]).read().strip().encode()\n"
                                        "print(Fernet(key).decrypt(sys.argv[2].encode()).decode(), end='')\n";
  const std::string cmd = "/usr/bin/python3 " + (work / "decrypt.py").string() + " " + key_file.string() + " '" +
                          token + "' > " + (work / "plain.txt").string();
  if (std::system(cmd.c_str()) != 0) return "<python failed>";
  return testing::read_file(work / "plain.txt");
}

TEST_F(ProviderRoutesTest, SavesOnlyATokenOfTheTrimmedKey) {
  log::Capture capture;
  const std::string key = "sk-ds-0123456789abcdef";
  const Json row = save("deepseek", Json{{"api_key", "  " + key + "\t\n"}, {"base_url", "https://ignored.example"}});
  EXPECT_EQ(row["provider"], "deepseek");
  EXPECT_EQ(row["label"], "DeepSeek");
  EXPECT_EQ(row["configured"], true);
  EXPECT_TRUE(row["updated_at"].is_string());
  EXPECT_TRUE(row["base_url"].is_null());
  EXPECT_EQ(row["has_key"], true);
  EXPECT_EQ(json::dump(row).find(key), std::string::npos);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "AI provider: DeepSeek API key");
  EXPECT_EQ(stored[0].vendor, "openai_compatible");
  EXPECT_FALSE(stored[0].base_url.has_value());
  EXPECT_EQ(stored[0].token.find(key), std::string::npos);
  if (std::system("/usr/bin/python3 -c 'import cryptography.fernet' >/dev/null 2>&1") == 0) {
    EXPECT_EQ(python_decrypt(dir_ / "data" / "credentials.key", stored[0].token, dir_.path()), key);
  }
  EXPECT_EQ(changed_, 1);

  // A second save replaces the same row.
  save("deepseek", Json{{"api_key", "sk-2"}});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(stored_key("deepseek"), "sk-2");
  EXPECT_EQ(changed_, 2);

  const auto saved = capture.named("ai_provider_key_saved");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].field("provider"), "deepseek");
  EXPECT_EQ(saved[0].field("replaced"), "false");
  EXPECT_EQ(saved[1].field("replaced"), "true");
  for (const auto& event : capture.events()) {
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find("sk-"), std::string::npos) << event.name << " " << name;
    }
  }
}

TEST_F(ProviderRoutesTest, ValidatesKeys) {
  const std::string at_limit(1024, 'k');
  EXPECT_EQ(save("deepseek", Json{{"api_key", at_limit}})["has_key"], true);
  EXPECT_EQ(stored_key("deepseek"), at_limit);

  struct Case {
    std::string name;
    Json body;
    std::string detail;
  };
  const std::string blanks = "The API key contains spaces or line breaks. Paste just the key.";
  const std::vector<Case> cases = {
      {"blank inside", Json{{"api_key", "sk ab"}}, blanks},
      {"tab inside", Json{{"api_key", "sk\tab"}}, blanks},
      {"line break inside", Json{{"api_key", "sk\nab"}}, blanks},
      {"carriage return inside", Json{{"api_key", "sk\rab"}}, blanks},
      {"NUL inside", Json{{"api_key", std::string("sk\0ab", 5)}}, blanks},
      {"C1 control",
       Json{{"api_key",
             "sk\xC2\x85"
             "ab"}},
       blanks},
      {"no-break space inside",
       Json{{"api_key",
             "sk\xC2\xA0"
             "ab"}},
       blanks},
      {"too long", Json{{"api_key", std::string(1025, 'k')}}, "The API key is longer than 1024 characters."},
      {"too long in characters", Json{{"api_key", std::string(1024, 'k') + "é"}},
       "The API key is longer than 1024 characters."},
      {"blank", Json{{"api_key", " \t "}}, "The API key is empty."},
      {"missing", Json::object(), "The API key is empty."},
      {"not a string", Json{{"api_key", 12345}}, "The API key is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_error("deepseek", c.body), c.detail);
  }
  EXPECT_EQ(stored_key("deepseek"), at_limit) << "failed saves leave the stored key as it was";
  EXPECT_EQ(changed_, 1);
}

TEST_F(ProviderRoutesTest, LocalServerAddressAndOptionalKey) {
  Json row = save("local", Json{{"base_url", " http://localhost:11434/v1// "}});
  EXPECT_EQ(row["configured"], true);
  EXPECT_EQ(row["has_key"], false);
  EXPECT_EQ(row["base_url"], "http://localhost:11434/v1");
  EXPECT_EQ(stored_key("local"), "");

  row = save("local", Json{{"base_url", "http://localhost:11434/v1"}, {"api_key", "lk-1"}});
  EXPECT_EQ(row["has_key"], true);
  row = save("local", Json{{"base_url", "http://127.0.0.1:1234/v1"}});
  EXPECT_EQ(row["base_url"], "http://127.0.0.1:1234/v1");
  EXPECT_EQ(stored_key("local"), "lk-1") << "a new address alone keeps the key";
  row = save("local", Json{{"base_url", "http://127.0.0.1:1234/v1"}, {"api_key", "   "}});
  EXPECT_EQ(row["has_key"], false);
  EXPECT_EQ(stored_key("local"), "");
  ASSERT_EQ(rows().size(), 1u);

  struct Case {
    std::string address, detail;
  };
  const std::string not_base = "The server address should be just the base, e.g. http://localhost:11434/v1.";
  const std::vector<Case> cases = {
      {"localhost:11434", std::string(kLocalAddressError)},
      {"ftp://localhost", std::string(kLocalAddressError)},
      {"http://", std::string(kLocalAddressError)},
      {"http://:8080/v1", std::string(kLocalAddressError)},
      {"http://1.2.3.256", std::string(kLocalAddressError)},
      {"http://user@localhost:11434", "Put the key in the key field, not in the address."},
      {"http://user:secret@localhost:11434", "Put the key in the key field, not in the address."},
      {"http://:secret@localhost", "Put the key in the key field, not in the address."},
      {"http://localhost:11434/v1?x=1", not_base},
      {"http://localhost:11434/v1#top", not_base},
      {"http://localhost:11434/my v1", not_base},
      {"", "The server address is empty."},
      {" /// ", "The server address is empty."},
      {"http://h/" + std::string(500, 'a'), "The server address is longer than 500 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(save_error("local", Json{{"base_url", c.address}}), c.detail);
  }
  EXPECT_EQ(save_error("local", Json{{"api_key", "lk"}}), "The server address is empty.");
  EXPECT_EQ(save_error("local", Json{{"base_url", "http://localhost"}, {"api_key", "a b"}}),
            "The API key contains spaces or line breaks. Paste just the key.");
  EXPECT_EQ(call_json("GET", "/api/v1/config/ai-providers")["rows"][8]["base_url"], "http://127.0.0.1:1234/v1");
}

TEST_F(ProviderRoutesTest, AlibabaNeedsItsDomainAndAFirstKey) {
  const std::string wrong = "The Alibaba Cloud (Qwen) address must be https:// on aliyuncs.com.";
  const std::string good = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
  EXPECT_EQ(save_error("alibaba", Json{{"base_url", "http://dashscope-intl.aliyuncs.com/v1"}, {"api_key", "k"}}),
            wrong);
  EXPECT_EQ(save_error("alibaba", Json{{"base_url", "https://evil.example/v1"}, {"api_key", "k"}}), wrong);
  EXPECT_EQ(save_error("alibaba", Json{{"base_url", "https://aliyuncs.com/v1"}, {"api_key", "k"}}), wrong);
  EXPECT_EQ(save_error("alibaba", Json{{"base_url", "https://evilaliyuncs.com/v1"}, {"api_key", "k"}}), wrong);
  EXPECT_EQ(save_error("alibaba", Json{{"base_url", good}}), "The API key is empty.");
  EXPECT_TRUE(rows().empty());

  EXPECT_EQ(save("alibaba", Json{{"base_url", "https://DashScope.AliyunCS.com/v1"}, {"api_key", "ak-1"}})["has_key"],
            true);
  const Json row = save("alibaba", Json{{"base_url", good}});
  EXPECT_EQ(row["base_url"], good);
  EXPECT_EQ(stored_key("alibaba"), "ak-1");
}

TEST_F(ProviderRoutesTest, ForeignCredentialOfTheSameName) {
  credentials::Store store(*app_->state()->db, app_->state()->fernet);
  ASSERT_TRUE(store.create("AI provider: OpenAI API key", "postgres", "x", "someone else's").has_value());
  const std::string conflict =
      "A credential named 'AI provider: OpenAI API key' already exists and is not a OpenAI key. Rename or delete it, "
      "then try again.";
  EXPECT_EQ(error("GET", "/api/v1/config/ai-providers", std::nullopt, 409), conflict);
  EXPECT_EQ(error("PUT", "/api/v1/config/ai-providers/openai", R"({"api_key": "sk"})", 409), conflict);
  EXPECT_EQ(error("PUT", "/api/v1/config/ai-providers/openai", R"({"api_key": "with blank"})", 409), conflict);
  EXPECT_EQ(error("DELETE", "/api/v1/config/ai-providers/openai", std::nullopt, 409), conflict);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(changed_, 0);

  EXPECT_EQ(error("PUT", "/api/v1/config/ai-providers/Mistral", R"({"api_key": "k"})", 404),
            "Unknown AI provider 'Mistral'");
  EXPECT_EQ(error("DELETE", "/api/v1/config/ai-providers/Mistral", std::nullopt, 404), "Unknown AI provider 'Mistral'");
  EXPECT_EQ(error("POST", "/api/v1/config/ai-providers/Mistral/test", "{}", 404), "Unknown AI provider 'Mistral'");
}

TEST_F(ProviderRoutesTest, RemovesKeys) {
  log::Capture capture;
  const std::string empty_row =
      R"({"provider":"mistral","label":"Mistral AI","configured":false,"updated_at":null,"base_url":null,"has_key":false,)"
      R"("key_kind":"one","key_prefix":null,"address_kind":"fixed","model_listing":"server","widely_used":false,)"
      R"("home_region":"FR","home_rank":0})";
  EXPECT_EQ(json::dump(call_json("DELETE", "/api/v1/config/ai-providers/mistral")), empty_row);
  EXPECT_EQ(changed_, 0);
  EXPECT_TRUE(capture.named("ai_provider_key_removed").empty());

  save("mistral", Json{{"api_key", "mk"}});
  save("sakana", Json{{"api_key", "sk"}});
  EXPECT_EQ(json::dump(call_json("DELETE", "/api/v1/config/ai-providers/mistral")), empty_row);
  EXPECT_EQ(changed_, 3);
  ASSERT_EQ(capture.named("ai_provider_key_removed").size(), 1u);
  EXPECT_EQ(capture.named("ai_provider_key_removed")[0].field("provider"), "mistral");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].name, "AI provider: Sakana AI API key");
}

// The chat turns' reads of a key are kept between turns; a replaced or removed key is never answered after
// its route has answered.
TEST_F(ProviderRoutesTest, AChangedKeyIsReadAnew) {
  save("mistral", Json{{"api_key", "first"}});
  EXPECT_EQ(stored_key("mistral"), "first");
  EXPECT_EQ(stored_key("mistral"), "first");
  save("mistral", Json{{"api_key", "second"}});
  EXPECT_EQ(stored_key("mistral"), "second");
  call_json("DELETE", "/api/v1/config/ai-providers/mistral");
  EXPECT_EQ(stored_key("mistral"), "<none>");
  save("mistral", Json{{"api_key", "third"}});
  EXPECT_EQ(stored_key("mistral"), "third");
}

// Keys saved under a key file that was later found damaged and set aside no longer decrypt: their
// providers show as needing the key again, in the providers list and in the model list alike.
TEST_F(ProviderRoutesTest, KeysThatNoLongerDecryptAreNotConfigured) {
  save("mistral", Json{{"api_key", "mk"}});
  save("local", Json{{"base_url", "http://127.0.0.1:9/"}, {"api_key", "lk"}});
  runtime::block_on(app_->shutdown());
  app_.reset();
  { std::ofstream(dir_ / "data" / "credentials.key", std::ios::trunc) << "damaged"; }
  app_ = testing::open_local_app(dir_);
  ASSERT_TRUE(app_);

  const auto row_of = [](const Json& rows, std::string_view provider) {
    for (const auto& row : rows) {
      if (row["provider"] == provider) return row;
    }
    return Json(nullptr);
  };
  const Json listed = call_json("GET", "/api/v1/config/ai-providers");
  for (const std::string_view provider : {"mistral", "local"}) {
    SCOPED_TRACE(provider);
    const Json row = row_of(listed["rows"], provider);
    EXPECT_EQ(row["configured"], false);
    EXPECT_EQ(row["has_key"], false);
    EXPECT_EQ(row["updated_at"], nullptr);
  }
  EXPECT_EQ(row_of(listed["rows"], "local")["base_url"], "http://127.0.0.1:9");  // the address needs no key
  const Json models = call_json("GET", "/api/v1/chat/models");
  for (const std::string_view provider : {"mistral", "local"}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(row_of(models["providers"], provider)["configured"], false);
  }

  // Entered again, the key is configured as before.
  EXPECT_EQ(save("mistral", Json{{"api_key", "mk2"}})["configured"], true);
  EXPECT_EQ(stored_key("mistral"), "mk2");
}

TEST_F(ProviderRoutesTest, TestsAServerAddress) {
  EXPECT_EQ(error("POST", "/api/v1/config/ai-providers/openai/test", "{}", 404), "OpenAI has no address to test.");
  EXPECT_EQ(error("POST", "/api/v1/config/ai-providers/local/test", R"({"base_url": "localhost:1"})", 422),
            kLocalAddressError);
  EXPECT_EQ(error("POST", "/api/v1/config/ai-providers/local/test",
                  R"({"base_url": "http://localhost:1", "api_key": "k\r\nX-Other: 1"})", 422),
            "The API key contains spaces or line breaks. Paste just the key.");

  ProviderPeer peer;
  peer.answer(testing::Family::models, testing::model_list({"b", "a", "a", "nomic-embed-text"}));
  EXPECT_EQ(json::dump(test_address("local", Json{{"base_url", peer.local_base() + "/"}, {"api_key", " lk "}})),
            R"({"ok":true,"models":["a","b"],"error":null})");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/v1/models");
  EXPECT_EQ(peer.requests()[0].headers.get("authorization"), "Bearer lk");

  const std::string base = peer.local_base();
  peer.push(PeerAnswer{.body = "<!doctype html><title>Open WebUI</title>"});
  EXPECT_EQ(json::dump(test_address("local", Json{{"base_url", base}})),
            json::dump(Json{{"ok", false},
                            {"models", Json::array()},
                            {"error", base + " does not look like an OpenAI-compatible server (its model list is not "
                                             "JSON). Check the address — it usually ends in /v1."}}));
  peer.push(testing::json_answer(Json{{"models", Json::array()}}));
  EXPECT_EQ(test_address("local", Json{{"base_url", base}})["error"],
            base + " does not look like an OpenAI-compatible server. Check the address — it usually ends in /v1.");
  const std::string closed = testing::closed_port_url();
  EXPECT_EQ(
      json::dump(test_address("local", Json{{"base_url", closed}})),
      json::dump(Json{
          {"ok", false}, {"models", Json::array()}, {"error", ::quorvia::providers::unreachable(closed, "local")}}));
  peer.answer(testing::Family::models, testing::model_list({}));
  EXPECT_EQ(json::dump(test_address("local", Json{{"base_url", base}})), R"({"ok":true,"models":[],"error":null})");
  EXPECT_TRUE(rows().empty()) << "a test stores nothing";
}

TEST_F(ProviderRoutesTest, TestSendsTheStoredKeyOnlyToTheStoredAddress) {
  ProviderPeer peer;
  save("local", Json{{"base_url", peer.local_base()}, {"api_key", "stored-key"}});
  ProviderPeer other;

  test_address("local", Json{{"base_url", peer.local_base()}});
  test_address("local", Json{{"base_url", other.local_base()}});
  test_address("local", Json{{"base_url", other.local_base()}, {"api_key", "given"}});
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].headers.get("authorization"), "Bearer stored-key");
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_FALSE(other.requests()[0].headers.contains("authorization"));
  EXPECT_EQ(other.requests()[1].headers.get("authorization"), "Bearer given");
}

TEST_F(ProviderRoutesTest, ConnectionForOtherParts) {
  const auto& spec = *models::provider("local");
  EXPECT_FALSE(connection_for(*app_->state(), spec).value().has_value());
  save("local", Json{{"base_url", "http://localhost:11434/v1"}});
  const auto local = connection_for(*app_->state(), spec).value();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->key, "");
  EXPECT_EQ(local->base_url, "http://localhost:11434/v1");
  save("gemini", Json{{"api_key", "AIza"}});
  const auto gemini = connection_for(*app_->state(), *models::provider("gemini")).value();
  ASSERT_TRUE(gemini.has_value());
  EXPECT_EQ(gemini->key, "AIza");
  EXPECT_EQ(gemini->base_url, "");
}

TEST_F(ProviderRoutesTest, EndpointsFollowTheOptions) {
  EXPECT_EQ(app_->state()->endpoints.anthropic, "") << "the options given had no Anthropic address";
  EXPECT_EQ(app_->state()->endpoints.openai, ::quorvia::providers::Endpoints::defaults().openai);
}

}  // namespace
}  // namespace quorvia::api::providers
