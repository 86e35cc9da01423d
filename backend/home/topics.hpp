#pragma once
// Home's named topics (config_TOPICS) and saved conversations (user_data_CONVERSATIONS). A conversation
// is kept under its key: "chat" (the hub), "dm:" and an agent's name, or a topic's id. Every change is
// marked in the cloud outbox ("topics" by topic id, "conversations" by key) in the same lock hold as the
// write, and the push loop is woken once the lock is gone; reads never mark.
//
// Each operation is one hold of the connection lock (`Db::with`); safe to call from any thread. Database
// errors come back unchanged; what a failed call already wrote stays.
//
//   auto saved = topics::save(db, "chat", messages);   // {"kept": n, "dropped": m}
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::topics {

inline constexpr std::size_t kMaxNameChars = 80;
// The most a saved conversation's compact JSON text may take, in bytes.
inline constexpr std::size_t kMaxConversationBytes = 8 * 1024 * 1024;
// The most messages a read of a conversation's newest messages answers.
inline constexpr std::size_t kMaxTailMessages = 1000;

inline constexpr std::string_view kNoNameText = "A topic needs a name.";
inline constexpr std::string_view kOneLineText = "A topic's name is one line.";
inline constexpr std::string_view kTooLongText = "A topic's name is at most 80 characters.";

enum class TopicErrorCode { invalid, taken, storage };
struct TopicError {
  TopicErrorCode code;
  std::string detail;  // `invalid`: the sentence for the person; `taken`: the trimmed name
  db::DbError db;      // `storage` only
};

// The name trimmed of Unicode white space, or the sentence refusing it: blank, holding a line break, or
// longer than 80 characters (Unicode scalar values, counted after trimming), checked in that order.
[[nodiscard]] std::expected<std::string, std::string> check_name(std::string_view name);

// Makes a topic at the end of the menu (one past the largest position, 0 for the first) and answers its
// JSON {"id", "name", "position", "created_at"}. Refused as `taken` when a topic's name equals the trimmed
// name once ASCII letters are folded; the check and the insert share one lock hold.
[[nodiscard]] std::expected<Json, TopicError> create(db::Db& db, std::string_view name);

// The topic's JSON, or nothing when no topic has that id.
[[nodiscard]] db::Result<std::optional<Json>> get(db::Db& db, std::string_view id);

// Every topic's JSON, by position, then creation time, then id. A row that does not read is left out and
// logged.
[[nodiscard]] db::Result<Json> list(db::Db& db);

// The topic JSON of a row of (ID, NAME, POSITION, CREATED_AT); "created_at" goes through `db::iso`.
// Fails when ID or NAME is not text or POSITION is not an integer.
[[nodiscard]] db::Result<Json> topic_row(const db::Stmt& row);

// Removes the topic and, only when a topic row went, the conversation kept under its id, in one lock hold.
// True when a topic was removed; only then are ("conversations", id) and ("topics", id) marked, in that
// order.
[[nodiscard]] db::Result<bool> remove(db::Db& db, std::string_view id);

// Whether `key` names a conversation that may be kept: "chat"; "dm:" followed by a name that
// `agent_name` accepts (the agent need not exist); or the id of a topic. The first two never read the
// database. The agent-name rule is passed in by the caller, which owns it (`agents::valid_name`).
[[nodiscard]] db::Result<bool> exists(db::Db& db, std::string_view key, bool (*agent_name)(std::string_view));

// {"messages": [...], "updated_at": "YYYY-MM-DDTHH:MM:SS" or null}; an empty conversation for a key with
// no row, and an empty list for stored text that is not a JSON array. Does not check the key.
[[nodiscard]] db::Result<Json> conversation(db::Db& db, std::string_view key);
// `conversation` as compact JSON text. The stored list goes out as the text it is stored as, checked but not
// read into values: a long conversation is neither parsed nor written again. The same JSON as `conversation`
// answers; the bytes differ only where stored text not written by `save` spells a value differently.
[[nodiscard]] db::Result<std::string> conversation_text(db::Db& db, std::string_view key);
// The newest `count` messages (1 to `kMaxTailMessages`; outside, the nearest bound) of what
// `conversation_text` answers, oldest first, and "total": how many messages are stored.
// {"messages": [...], "updated_at": ..., "total": n}. The list text is checked whole, as there, once per
// change of the row: what the check finds (the count, and where the last `kMaxTailMessages` elements start)
// is kept in user_data_CONVERSATION_TAILS, and later reads take only the bytes they answer from the stored
// text, cut without being read into values.
[[nodiscard]] db::Result<std::string> conversation_tail(db::Db& db, std::string_view key, std::size_t count);

// The tail of `messages` to keep so that its compact JSON text takes at most `limit` bytes. Cuts only in
// front of a message whose "role" is exactly the string "user", and never keeps the first message of a
// tail that was cut; when no later user message is left, the tail is answered over the limit. Each
// message's text is measured once.
[[nodiscard]] std::span<const Json> fit(std::span<const Json> messages, std::size_t limit);

// Keeps what `fit` keeps of `messages` (an array) within `kMaxConversationBytes` under `key`, as compact
// JSON with the keys in their received order, with what a tail read needs of it; an empty list removes the
// row. Marks ("conversations", key) either way and answers {"kept": n, "dropped": m}. Does not check the key.
[[nodiscard]] db::Result<Json> save(db::Db& db, std::string_view key, const Json& messages);

}  // namespace quorvia::topics
