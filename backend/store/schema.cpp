#include "backend/store/schema.hpp"

namespace quorvia::schema {

// Grouped by the module that writes the rows; each table is followed by its own indexes.
const std::string_view kSchema = R"sql(
-- Tool invocations that an older version recorded; read by the trace routes, never written.
CREATE TABLE IF NOT EXISTS user_data_AGENT_TRACES (
  TRACE_ID TEXT PRIMARY KEY,
  REQUEST_ID TEXT NOT NULL,
  SESSION_ID TEXT NOT NULL,
  MESSAGE_ID TEXT NOT NULL,
  USER_ID TEXT NOT NULL,
  USER_NAME TEXT,
  USER_EMAIL TEXT,
  AGENT_NAME TEXT,
  TOOL_NAME TEXT,
  ENTRY_POINT TEXT,
  ROOT_DURATION_MS REAL,
  STATUS TEXT NOT NULL DEFAULT 'success',
  CREATED_AT TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS IDX_TRACES_CREATED_AT ON user_data_AGENT_TRACES (CREATED_AT);
CREATE INDEX IF NOT EXISTS IDX_TRACES_SESSION ON user_data_AGENT_TRACES (SESSION_ID);

-- The timed steps inside one trace, nested through PARENT_SPAN_ID; ATTRIBUTES is a JSON document.
CREATE TABLE IF NOT EXISTS user_data_AGENT_SPANS (
  SPAN_ID TEXT PRIMARY KEY,
  TRACE_ID TEXT NOT NULL,
  PARENT_SPAN_ID TEXT,
  NAME TEXT NOT NULL,
  SPAN_TYPE TEXT NOT NULL,
  START_OFFSET_MS REAL NOT NULL,
  DURATION_MS REAL,
  STATUS TEXT NOT NULL DEFAULT 'success',
  ATTRIBUTES TEXT,
  CREATED_AT TEXT DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (TRACE_ID) REFERENCES user_data_AGENT_TRACES (TRACE_ID)
);
CREATE INDEX IF NOT EXISTS IDX_SPANS_TRACE ON user_data_AGENT_SPANS (TRACE_ID);

-- User records; USER_ROLE is AGENT_ADMIN, AGENT_EDITOR or AGENT_READER.
CREATE TABLE IF NOT EXISTS config_USERS (
  USER_ID TEXT NOT NULL PRIMARY KEY,
  PROVIDER_SUBJECT TEXT NOT NULL UNIQUE,
  EMAIL TEXT,
  USER_ROLE TEXT NOT NULL,
  AUTH_PROVIDER TEXT,
  ADDITIONAL_ATTRIBUTES TEXT,
  CREATED_AT TEXT DEFAULT CURRENT_TIMESTAMP,
  UPDATED_AT TEXT DEFAULT CURRENT_TIMESTAMP
);

-- Paired probes. The probe's key lives in config_CREDENTIALS (vendor remote_machine_key);
-- FINGERPRINT is the SHA-256 of its certificate, pinned at pairing.
CREATE TABLE IF NOT EXISTS config_REMOTE_MACHINES (
  ID TEXT NOT NULL PRIMARY KEY,
  MACHINE_NAME TEXT NOT NULL UNIQUE,
  HOST TEXT NOT NULL,
  PORT INTEGER NOT NULL,
  FINGERPRINT TEXT NOT NULL,
  CREDENTIAL_ID TEXT NOT NULL,
  DESCRIPTION TEXT,
  CREATOR TEXT,
  CREATED_AT TEXT,
  UPDATED_AT TEXT
);

-- Tasks, keyed by ID so that a rename touches nothing; CONFIG is a JSON object.
CREATE TABLE IF NOT EXISTS config_TASK_CONFIG (
  ID TEXT NOT NULL PRIMARY KEY,
  TASK_NAME TEXT NOT NULL UNIQUE,
  CONFIG TEXT NOT NULL,
  CREATOR TEXT,
  CREATED_AT TEXT,
  UPDATED_AT TEXT
);

-- One row per run of a task. TASK_ID names config_TASK_CONFIG (ID) by value only: the task code
-- deletes a task's runs itself.
CREATE TABLE IF NOT EXISTS config_TASK_RUNS (
  RUN_ID TEXT NOT NULL PRIMARY KEY,
  TASK_ID TEXT NOT NULL,
  STATUS TEXT NOT NULL,
  TRIGGER TEXT,
  AGENT_NAME TEXT,
  MODEL TEXT,
  STARTED_AT TEXT,
  FINISHED_AT TEXT,
  OUTPUT TEXT,
  MESSAGES TEXT,
  ERROR TEXT,
  RECORDING TEXT
);
CREATE INDEX IF NOT EXISTS config_TASK_RUNS_task ON config_TASK_RUNS (TASK_ID, STARTED_AT);

-- Secrets, each stored as a Fernet token.
CREATE TABLE IF NOT EXISTS config_CREDENTIALS (
  CREDENTIAL_ID TEXT NOT NULL PRIMARY KEY,
  NAME TEXT NOT NULL,
  VENDOR TEXT NOT NULL,
  SECRET_VALUE TEXT NOT NULL,
  DESCRIPTION TEXT,
  BASE_URL TEXT,
  CREATED_AT TEXT,
  UPDATED_AT TEXT
);

-- The system settings document, in the row 'default'.
CREATE TABLE IF NOT EXISTS config_SYSTEM_SETTINGS (
  SETTINGS_ID TEXT NOT NULL PRIMARY KEY,
  CONFIG TEXT NOT NULL,
  UPDATED_AT TEXT,
  UPDATED_BY TEXT
);

-- Sidebar order, one JSON document per tree. A table of its own, so that it needs no migration step.
CREATE TABLE IF NOT EXISTS config_NAV_ORDER (
  SCOPE TEXT NOT NULL PRIMARY KEY,
  CONFIG TEXT NOT NULL,
  UPDATED_AT TEXT
);

-- Elements placed last in a tree's order since its document was written whole, folded into the document
-- before it is read (nav_order.hpp); LIST is the key of the list they go to.
CREATE TABLE IF NOT EXISTS config_NAV_ORDER_PLACED (
  SEQ INTEGER PRIMARY KEY,
  SCOPE TEXT NOT NULL,
  LIST TEXT NOT NULL,
  KIND TEXT NOT NULL,
  ID TEXT NOT NULL,
  PLACED_AT TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS config_NAV_ORDER_PLACED_scope ON config_NAV_ORDER_PLACED (SCOPE, SEQ);

-- Each library skill as last synced with the cloud: the signature of its files at that time.
CREATE TABLE IF NOT EXISTS config_SKILL_SYNC (
  NAME TEXT NOT NULL PRIMARY KEY,
  SIGNATURE TEXT NOT NULL,
  SYNCED_AT TEXT
);

-- Reminders set by the built-in agent; DUE_AT is ISO 8601 UTC written by the reminder code.
CREATE TABLE IF NOT EXISTS config_REMINDERS (
  ID TEXT NOT NULL PRIMARY KEY,
  TEXT TEXT NOT NULL,
  DUE_AT TEXT NOT NULL,
  CREATED_AT TEXT,
  DELIVERED_AT TEXT
);

-- Home's topics, in menu order.
CREATE TABLE IF NOT EXISTS config_TOPICS (
  ID TEXT NOT NULL PRIMARY KEY,
  NAME TEXT NOT NULL,
  POSITION INTEGER NOT NULL DEFAULT 0,
  CREATED_AT TEXT
);

-- Home's saved conversations: 'chat' for the hub, else a topic's ID; MESSAGES is JSON.
CREATE TABLE IF NOT EXISTS user_data_CONVERSATIONS (
  CONVERSATION_KEY TEXT NOT NULL PRIMARY KEY,
  MESSAGES TEXT NOT NULL,
  UPDATED_AT TEXT
);

-- What a read of a conversation's newest messages needs so as to read only those: how many elements its
-- MESSAGES list holds (TOTAL, -1 when the text is not a JSON array the reader accepts) and STARTS, the byte
-- offsets in MESSAGES of the list's text and of its last 1000 elements, in decimal, comma-separated; NULL
-- TOTAL: not worked out yet. UPDATED_AT is the conversation's, copied here because it is stored after
-- MESSAGES, where reading it reads past the whole list. The triggers below make a row afresh with every
-- change to its conversation, with a new STAMP, so that what a read found in text that changed meanwhile is
-- never kept.
CREATE TABLE IF NOT EXISTS user_data_CONVERSATION_TAILS (
  CONVERSATION_KEY TEXT NOT NULL PRIMARY KEY,
  STAMP INTEGER NOT NULL,
  UPDATED_AT TEXT,
  TOTAL INTEGER,
  STARTS TEXT
);
CREATE TRIGGER IF NOT EXISTS user_data_CONVERSATIONS_inserted AFTER INSERT ON user_data_CONVERSATIONS BEGIN
  DELETE FROM user_data_CONVERSATION_TAILS WHERE CONVERSATION_KEY = NEW.CONVERSATION_KEY;
  INSERT INTO user_data_CONVERSATION_TAILS (CONVERSATION_KEY, STAMP, UPDATED_AT)
    VALUES (NEW.CONVERSATION_KEY, random(), NEW.UPDATED_AT);
END;
CREATE TRIGGER IF NOT EXISTS user_data_CONVERSATIONS_updated AFTER UPDATE ON user_data_CONVERSATIONS BEGIN
  DELETE FROM user_data_CONVERSATION_TAILS WHERE CONVERSATION_KEY IN (OLD.CONVERSATION_KEY, NEW.CONVERSATION_KEY);
  INSERT INTO user_data_CONVERSATION_TAILS (CONVERSATION_KEY, STAMP, UPDATED_AT)
    VALUES (NEW.CONVERSATION_KEY, random(), NEW.UPDATED_AT);
END;
CREATE TRIGGER IF NOT EXISTS user_data_CONVERSATIONS_deleted AFTER DELETE ON user_data_CONVERSATIONS BEGIN
  DELETE FROM user_data_CONVERSATION_TAILS WHERE CONVERSATION_KEY = OLD.CONVERSATION_KEY;
END;

-- Rows changed here that are still to go up to the cloud; a row changed twice has one entry.
CREATE TABLE IF NOT EXISTS config_CLOUD_OUTBOX (
  TBL TEXT NOT NULL,
  ROW_KEY TEXT NOT NULL,
  PRIMARY KEY (TBL, ROW_KEY)
);
)sql";

}  // namespace quorvia::schema
