// Rows of the mirrored tables (/api/v1/data/{table} and /api/v1/data/{table}/{key}) and the delivery
// mark of reminders (/api/v1/data/reminders/{id}/deliver).
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

// Holds each table as a JSON object from key to row and serves listing, reading, writing and
// deleting rows. Handlers and row helpers reach a table through `table_of`, which creates it when
// first touched. A PUT, or a DELETE that removed something, makes its change first and may then
// have its answer withheld, which lets a test see how a client copes when a write succeeded but
// looked lost. Reminder deliveries are kept in a set apart from the rows.
constexpr std::string_view kDataBase = "/api/v1/data";

// A member compared with a filter value as text: strings as they are, other values as JSON text.
bool matches(const Json& row, const std::string& name, const std::string& value) {
  const auto it = row.find(name);
  // An absent or null member matches no filter value, not even the text "null".
  if (it == row.end() || it->is_null()) return false;
  // The filter text 3 therefore matches both the number 3 and the string "3".
  return it->is_string() ? it->get<std::string>() == value : json::dump(*it) == value;
}

Json& table_of(CloudData& data, const std::string& table) {
  // Indexing adds a missing table, so listing an unknown one answers no rows instead of 404.
  Json& rows = data.tables[table];
  if (!rows.is_object()) rows = Json::object();
  return rows;
}

// Whether this write's answer is to be lost (counting it down).
bool lose_answer(CloudData& data) {
  Json& area = data.areas["data"];
  if (!area.is_object()) area = Json::object();
  const std::int64_t left = area.value("lose_answers", std::int64_t{0});
  // With a count of 2, the next two writes that ask lose their answers and the third is answered
  // normally.
  if (left <= 0) return false;
  area["lose_answers"] = left - 1;
  return true;
}

}  // namespace

namespace fake_cloud {

void install_data(FakeCloud& cloud) {
  cloud.route("GET", std::string(kDataBase) + "/{table}", [&cloud](const CloudRequest& request) {
    return cloud.with([&](CloudData& data) {
      Json body = Json::object();
      body["rows"] = Json::array();
      for (const auto& [key, row] : table_of(data, request.params.at("table")).items()) {
        // Starts true, so a request without a query lists every row; with several filters, a row
        // must match them all.
        bool keep = true;
        for (const auto& [name, value] : request.query) keep = keep && matches(row, name, value);
        if (keep) body["rows"].push_back(row);
      }
      return CloudAnswer::json(200, body);
    });
  });

  cloud.route("GET", std::string(kDataBase) + "/{table}/{key}", [&cloud](const CloudRequest& request) {
    return cloud.with([&](CloudData& data) {
      const Json& rows = table_of(data, request.params.at("table"));
      const auto it = rows.find(request.params.at("key"));
      if (it == rows.end()) return CloudAnswer::detail(404, "Not Found");
      return CloudAnswer::json(200, *it);
    });
  });

  cloud.route("PUT", std::string(kDataBase) + "/{table}/{key}", [&cloud](const CloudRequest& request) {
    auto row = request.json();
    if (!row || !row->is_object()) return CloudAnswer::detail(422, "A row must be a JSON object.");
    const bool lost = cloud.with([&](CloudData& data) {
      // The new row replaces the old one whole; members are not merged.
      table_of(data, request.params.at("table"))[request.params.at("key")] = *row;
      return lose_answer(data);
    });
    return lost ? CloudAnswer::none() : CloudAnswer::empty();
  });

  cloud.route("DELETE", std::string(kDataBase) + "/{table}/{key}", [&cloud](const CloudRequest& request) {
    auto [removed, lost] = cloud.with([&](CloudData& data) {
      const bool gone = json::remove(table_of(data, request.params.at("table")), request.params.at("key"));
      // The count is spent only when a row was removed. After a lost DELETE, the client's retry
      // finds the row gone and gets 404.
      return std::pair(gone, gone && lose_answer(data));
    });
    if (lost) return CloudAnswer::none();
    return removed ? CloudAnswer::empty() : CloudAnswer::detail(404, "Not Found");
  });

  // The first delivery of a reminder is recorded; later ones (from other desktops) are not.
  cloud.route("POST", std::string(kDataBase) + "/reminders/{id}/deliver", [&cloud](const CloudRequest& request) {
    return cloud.with([&](CloudData& data) {
      const std::string& id = request.params.at("id");
      if (!table_of(data, "reminders").contains(id)) return CloudAnswer::detail(404, "Not Found");
      Json body = Json::object();
      // insert() reports whether the id was new: the first call answers true, later ones false.
      // Deleting the row does not clear the mark.
      body["delivered"] = data.delivered.insert(id).second;
      return CloudAnswer::json(200, body);
    });
  });
}

}  // namespace fake_cloud

std::optional<Json> FakeCloud::row(std::string_view table, std::string_view key) {
  return with([&](CloudData& data) -> std::optional<Json> {
    const Json& rows = table_of(data, std::string(table));
    const auto it = rows.find(key);
    return it == rows.end() ? std::nullopt : std::optional<Json>(*it);
  });
}

void FakeCloud::set_row(std::string_view table, std::string_view key, Json row) {
  // Writes directly, without using up a lost answer as a PUT would.
  with([&](CloudData& data) { table_of(data, std::string(table))[std::string(key)] = std::move(row); });
}

void FakeCloud::remove_row(std::string_view table, std::string_view key) {
  with([&](CloudData& data) { (void)json::remove(table_of(data, std::string(table)), key); });
}

void FakeCloud::lose_data_answers(int times) {
  with([&](CloudData& data) {
    Json& area = data.areas["data"];
    if (!area.is_object()) area = Json::object();
    // Sets the count rather than adding to it, so 0 ends the losses.
    area["lose_answers"] = times;
  });
}

}  // namespace quorvia::testing
