/*
 * Drives GET and PUT of /api/v1/profile through a signed-in app backed by a fake cloud, checking
 * both the route's answer and the requests the cloud recorded. A picture travels between caller
 * and route as a data URL, but the cloud keeps it as an asset named by the SHA-256 of its bytes,
 * and the stored profile holds only "asset:" plus that id. The expected ids are therefore computed
 * from the fixture files. Bodies are compared as whole text, so key order counts. The cloud's
 * request log grows over a whole test, which makes the request counts cumulative. A second
 * signed-in app on the same cloud plays a desktop that has no copy yet.
 */
#include "backend/api/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::profile {
namespace {

constexpr std::string_view kAssets = "/api/v1/assets";

// An empty result is reported here by file name, because zero bytes would still give a well-formed
// data URL and hash and make later failures hard to trace.
std::string picture(std::string_view file) {
  const std::string bytes = testing::read_file(testing::source_dir() / "tests/fixtures/pictures" / file);
  EXPECT_FALSE(bytes.empty()) << file;
  return bytes;
}

std::string data_url(std::string_view type, std::string_view file) {
  return "data:" + std::string(type) + ";base64," + base64::encode(picture(file));
}

// Serves for both directions: with a data URL, an emoji or null it is the route's answer, and with
// "asset:<id>" it is the body written to the cloud. `avatar` is a Json so that null can be passed
// for no avatar.
std::string answer_of(std::string_view name, const Json& avatar) {
  Json out = Json::object();
  out["display_name"] = name;
  out["avatar"] = avatar;
  return json::dump(out);
}

class ProfileRoutes : public ::testing::Test {
 protected:
  // A null `on` means the fixture's own desktop. The call blocks until the reply is there, so a
  // test can look at the cloud's log right after it.
  Reply call(std::string method, std::string body = "", testing::SignedInApp* on = nullptr) {
    testing::SignedInApp& app = on != nullptr ? *on : desktop_;
    return runtime::block_on(app.app().request(std::move(method), "/api/v1/profile", std::move(body)));
  }
  Reply put(const Json& body) { return call("PUT", json::dump(body)); }
  // Sends the text untouched, which is needed for bodies such as an object with a repeated key
  // that a Json value cannot hold.
  Reply put_text(std::string body) { return call("PUT", std::move(body)); }
  Reply get(testing::SignedInApp* on = nullptr) { return call("GET", "", on); }

  // Requests the cloud received so far of one method whose path starts with `prefix`.
  std::vector<testing::CloudRequest> received(std::string_view method, std::string_view prefix) const {
    std::vector<testing::CloudRequest> out;
    for (auto& request : cloud_.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) out.push_back(std::move(request));
    }
    return out;
  }
  // Matching by prefix is exact enough here, since the ids passed in are full 64-digit hashes and
  // none can be the start of another. The count covers the whole test so far, not just the last
  // request.
  std::size_t deletions(std::string_view id) const {
    return received("DELETE", std::string(kAssets) + "/" + std::string(id)).size();
  }

  // Must be declared before `desktop_`: the app is built on this cloud, and members are destroyed
  // in reverse order, so the cloud outlives it.
  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(ProfileRoutes, APictureIsUploadedOnceAndAnsweredAsItsDataUrl) {
  const std::string png = data_url("image/png", "avatar.png");
  const Reply reply = put(Json::object({{"display_name", "  Ana  "}, {"avatar", png}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, answer_of("Ana", png));

  const std::string id = testing::sha256_hex(picture("avatar.png"));
  // The log must hold exactly one asset upload and one profile write. The write names the picture
  // by id, while the caller gets the full data URL back, and the name is stored as "Ana" without
  // its blanks.
  EXPECT_EQ(received("PUT", kAssets).size(), 1u);
  const auto writes = received("PUT", "/api/v1/profile");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].body, answer_of("Ana", "asset:" + id));
  EXPECT_EQ(get().body, answer_of("Ana", png));

  // Another desktop has never seen the picture: it reads it from the cloud.
  testing::SignedInApp other(cloud_);
  EXPECT_EQ(get(&other).body, answer_of("Ana", png));
}

TEST_F(ProfileRoutes, EachPictureTypeComesBackAsItWasSent) {
  struct Case {
    std::string_view type, file;
  };
  constexpr Case kCases[] = {{"image/png", "avatar.png"},
                             {"image/jpeg", "avatar.jpg"},
                             {"image/gif", "avatar.gif"},
                             {"image/webp", "avatar.webp"}};
  // Stays open over all four cases, so each round also proves that this desktop picks up the new
  // picture instead of repeating the one it answered before. No name is ever sent, hence the empty
  // display_name in each answer.
  testing::SignedInApp other(cloud_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string url = data_url(c.type, c.file);
    const Reply reply = put(Json::object({{"avatar", url}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, answer_of("", url));
    EXPECT_EQ(cloud_.asset(testing::sha256_hex(picture(c.file))).value().content_type, c.type);
    EXPECT_EQ(get(&other).body, answer_of("", url));
  }
}

// Follows one picture through being repeated, replaced and cleared. Sending the same bytes again
// gives the same id, so there is neither a second upload nor a deletion; the asset is deleted only
// once the profile has moved on to something else.
TEST_F(ProfileRoutes, APictureNoLongerNamedIsDeletedOnce) {
  const std::string png = data_url("image/png", "avatar.png");
  const std::string other = data_url("image/png", "other.png");
  const std::string png_id = testing::sha256_hex(picture("avatar.png"));
  const std::string other_id = testing::sha256_hex(picture("other.png"));

  ASSERT_EQ(put(Json::object({{"avatar", png}})).status, 200);
  ASSERT_EQ(put(Json::object({{"avatar", png}})).status, 200);  // the identical picture
  EXPECT_EQ(deletions(png_id), 0u);
  EXPECT_EQ(received("PUT", kAssets).size(), 1u);

  ASSERT_EQ(put(Json::object({{"avatar", other}})).status, 200);
  EXPECT_EQ(deletions(png_id), 1u);
  EXPECT_FALSE(cloud_.asset(png_id).has_value());

  // An emoji replaces a picture just as another picture does, so the asset of other.png goes.
  // Blanks around the emoji are trimmed before it is stored.
  const Reply emoji = put(Json::object({{"avatar", "  🦊  "}}));
  ASSERT_EQ(emoji.status, 200) << emoji.body;
  EXPECT_EQ(emoji.body, answer_of("", "🦊"));
  EXPECT_EQ(deletions(other_id), 1u);
  EXPECT_EQ(deletions(png_id), 1u);

  // The same picture is named a second time after its asset was deleted, then dropped again. That
  // brings its deletions from 1 to 2, while other.png stays at 1 because an old id is not deleted
  // again.
  ASSERT_EQ(put(Json::object({{"avatar", png}})).status, 200);
  // A null avatar clears it. The cloud stores that as an empty string, and the route answers null.
  const Reply cleared = put(Json::object({{"avatar", nullptr}}));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, answer_of("", nullptr));
  EXPECT_EQ(cloud_.profile()["avatar"], "");
  EXPECT_EQ(deletions(png_id), 2u);
  EXPECT_EQ(deletions(other_id), 1u);
}

// Both fields are checked before anything is sent. The last case pairs a valid name with a bad
// picture to show that the name is not saved on its own.
TEST_F(ProfileRoutes, BrokenRulesAreRefusedAndNothingIsWritten) {
  constexpr std::string_view kName = R"({"detail":"A display name is one line of at most 80 characters."})";
  constexpr std::string_view kAvatar = R"({"detail":"'avatar' is a picture (PNG, JPEG, WebP or GIF) or an emoji."})";
  constexpr std::string_view kPicture = R"({"detail":"The picture must be a PNG, JPEG, WebP or GIF image."})";
  struct Case {
    std::string label;
    Json body;
    std::string_view want;
  };
  // Avatar length is counted before trimming: a blank, the fox and 15 more blanks make 17
  // characters and are refused, though trimming would leave one. Text that starts as a data URL
  // gets the picture message instead of the emoji one, whether its type is unsupported or its
  // base64 is broken.
  const Case cases[] = {
      {"81 characters", Json::object({{"display_name", std::string(81, 'a')}}), kName},
      {"line break inside", Json::object({{"display_name", "Ana\nBel"}}), kName},
      {"carriage return inside", Json::object({{"display_name", "Ana\rBel"}}), kName},
      {"17 characters", Json::object({{"avatar", std::string(17, 'x')}}), kAvatar},
      {"17 characters with blanks", Json::object({{"avatar", " 🦊" + std::string(15, ' ')}}), kAvatar},
      {"blank", Json::object({{"avatar", "   "}}), kAvatar},
      {"empty", Json::object({{"avatar", ""}}), kAvatar},
      {"svg", Json::object({{"avatar", data_url("image/svg+xml", "avatar.svg")}}), kPicture},
      {"not base64", Json::object({{"avatar", "data:image/png;base64,!!!!"}}), kPicture},
      {"good name, bad picture", Json::object({{"display_name", "Ana"}, {"avatar", "data:text/plain;base64,QQ=="}}),
       kPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply reply = put(c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, c.want);
  }
  EXPECT_TRUE(received("PUT", "/api/v1/profile").empty());
  EXPECT_TRUE(received("PUT", kAssets).empty());
}

TEST_F(ProfileRoutes, NamesAreTrimmedAndCountedInCharacters) {
  struct Case {
    std::string given, stored;
  };
  // "é" takes two bytes in UTF-8, so this name is 160 bytes long and passes only if the limit of
  // 80 counts characters.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  // Line breaks at the ends are trimmed away before the one-line rule applies, so "\n Ana \r\n" is
  // accepted where a break inside the name is refused. A blank name is allowed too and becomes
  // empty, unlike a blank avatar.
  const Case cases[] = {{eighty, eighty}, {"\n Ana \r\n", "Ana"}, {"   ", ""}, {"Ana", "Ana"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const Reply reply = put(Json::object({{"display_name", c.given}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(cloud_.profile()["display_name"], c.stored);
    EXPECT_EQ(reply.body, answer_of(c.stored, nullptr));
  }
}

TEST_F(ProfileRoutes, OnlyTheGivenKeysAreSent) {
  ASSERT_EQ(put(Json::object({{"display_name", "Ana"}, {"avatar", "🦊"}})).status, 200);
  struct Case {
    std::string body, sent, answer;
  };
  // The cases build on each other, so "Bea" from the third stays in the later answers. A null name
  // counts as not given, but a null avatar is a request to clear it. In the array form the
  // positions are name, then avatar: ["Bea"] leaves the avatar alone because its element is
  // absent, while [null,null] clears it.
  const Case cases[] = {
      {R"({"display_name":null})", "{}", answer_of("Ana", "🦊")},
      {R"({"unknown":1})", "{}", answer_of("Ana", "🦊")},
      {R"(["Bea"])", R"({"display_name":"Bea"})", answer_of("Bea", "🦊")},
      {R"([null,null])", R"({"avatar":""})", answer_of("Bea", nullptr)},
      {R"({"avatar":"🐱"})", R"({"avatar":"🐱"})", answer_of("Bea", "🐱")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = put_text(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Even a change with no known key is written, as "{}", and the reply is still the full
    // profile.
    EXPECT_EQ(received("PUT", "/api/v1/profile").back().body, c.sent);
    EXPECT_EQ(reply.body, c.answer);
  }
}

// These fail while the body is being read into the request, before the name and avatar rules run.
// The status is 422 in both situations, but here the body is plain text instead of an object with
// "detail".
TEST_F(ProfileRoutes, BodiesOfTheWrongShapeAreRefusedByTheTable) {
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body, reason;
  };
  // An array needs at least its first element and at most two. A repeated key is refused even if
  // the second value is null.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Request with 2 elements"},
      {R"(["a",null,1])", "invalid length 3, expected struct Request with 2 elements"},
      {R"({"display_name":"a","display_name":"b"})", "duplicate field `display_name`"},
      {R"({"avatar":"a","avatar":null})", "duplicate field `avatar`"},
      {R"({"display_name":5})", "display_name: invalid type: integer, expected a string"},
      {R"({"avatar":{}})", "avatar: invalid type: map, expected a string"},
      {R"("Ana")", "invalid type: string, expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = put_text(c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, std::string(kPrefix) + c.reason);
  }
  EXPECT_TRUE(received("PUT", "/api/v1/profile").empty());
}

TEST_F(ProfileRoutes, TheLastProfileReadAnswersWhileTheCloudIsDown) {
  ASSERT_EQ(put(Json::object({{"display_name", "Ana"}, {"avatar", "🦊"}})).status, 200);
  // `times` of -1 keeps the failure on for all the profile requests below. No GET came before it,
  // so the copy that answers the next line was left by the PUT.
  cloud_.fail({.path_prefix = "/api/v1/profile", .status = 503, .times = -1});
  EXPECT_EQ(get().body, answer_of("Ana", "🦊"));

  // Only reads fall back on the copy. A write the cloud does not take is reported as 502.
  const Reply refused = put(Json::object({{"display_name", "Bea"}}));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(json::parse(refused.body).value()["cloud"], "refused");

  // Right after start-up there is no copy.
  testing::SignedInApp fresh(cloud_);
  EXPECT_EQ(get(&fresh).body, answer_of("", nullptr));

  // The sign-out reset drops the copy.
  const Reply out = runtime::block_on(desktop_.app().request("POST", "/api/v1/account/sign-out", ""));
  ASSERT_EQ(out.status, 200) << out.body;
  // With the copy gone, the previous person's name no longer shows, and a write without a sign-in
  // gives 401.
  EXPECT_EQ(get().body, answer_of("", nullptr));
  EXPECT_EQ(put(Json::object({{"display_name", "Ana"}})).status, 401);
}

TEST_F(ProfileRoutes, StoredValuesOfOtherShapesReadAsNothing) {
  const std::string malformed = "asset:" + std::string(64, 'A');
  struct Case {
    Json stored;
    std::string want;
  };
  // Each field is judged by itself: a number as name reads as empty while the emoji beside it
  // survives. A reference needs 64 lower-case hex digits after "asset:". The capital A's fail
  // that, so no request is made, whereas 64 times "a" is well formed and gets looked up.
  const Case cases[] = {
      {Json::object({{"display_name", 5}, {"avatar", "🦊"}, {"extra", true}}), answer_of("", "🦊")},
      {Json::object({{"display_name", "Ana"}, {"avatar", malformed}}), answer_of("Ana", nullptr)},
      {Json::object({{"display_name", "Ana"}, {"avatar", "asset:"}}), answer_of("Ana", nullptr)},
      {Json::object({{"avatar", "asset:" + std::string(64, 'a')}}), answer_of("", nullptr)},  // no such picture
      {Json::array({"Ana"}), answer_of("", nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.stored));
    cloud_.set_profile(c.stored);
    EXPECT_EQ(get().body, c.want);
  }
  // A malformed reference is neither read nor deleted.
  cloud_.set_profile(Json::object({{"display_name", "Ana"}, {"avatar", malformed}}));
  ASSERT_EQ(put(Json::object({{"avatar", "🦊"}})).status, 200);
  EXPECT_EQ(received("GET", kAssets).size(), 1u);  // only the picture that does not exist
  EXPECT_TRUE(received("DELETE", kAssets).empty());
}

// A picture larger than any the profile takes is read no further than that size and not shown, and a
// stored text of that size where an emoji belongs is not passed on either.
TEST_F(ProfileRoutes, AvatarsLargerThanAnyPictureAreNotShown) {
  const std::string id(64, 'e');
  // The size of 300 << 20 is 300 MiB. The bound of 64 MiB further down would be broken by reading
  // it all, yet leaves room for bytes already sent when the reader stops.
  cloud_.set_asset(id, testing::Blob{"\x89PNG", "image/png", 300ull << 20});
  cloud_.set_profile(Json::object({{"display_name", "Ana"}, {"avatar", "asset:" + id}}));
  EXPECT_EQ(get().body, answer_of("Ana", nullptr));
  EXPECT_LT(cloud_.repeated_bytes_sent(), 64ull << 20) << "the picture was read far past the largest one";

  // The limit is inclusive: a text of exactly kMaxPictureBytes is passed on, and one byte more
  // reads as no avatar. The 17-character refusal of the PUT route does not apply to values already
  // stored.
  const std::string longest(cloud_configs::kMaxPictureBytes, 'x');
  cloud_.set_profile(Json::object({{"display_name", "Ana"}, {"avatar", longest + "x"}}));
  EXPECT_EQ(get().body, answer_of("Ana", nullptr));
  cloud_.set_profile(Json::object({{"display_name", "Ana"}, {"avatar", longest}}));
  EXPECT_EQ(get().body, answer_of("Ana", longest));
}

}  // namespace
}  // namespace quorvia::api::profile
