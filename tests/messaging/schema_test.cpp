// The wire schema: file registration, subject names and the encodings peers rely on.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "events.pb.h"
#include "messaging/client.h"
#include "requests.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Each generated file is found in the generated pool under its bare file name, imports nothing and
// uses proto3. The two files carry the packages requests and events.
TEST(Schema, FilesRegisterUnderTheirOwnNamesAndImportNothing) {
  for (const char* name : {"requests.proto", "events.proto"}) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->dependency_count(), 0) << name;
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  }
  EXPECT_EQ(requests::ResponseMessage::descriptor()->file()->package(), "requests");
  EXPECT_EQ(events::LogEvent::descriptor()->file()->package(), "events");
}

TEST(Schema, SubjectValuesAndTheirSubjects) {
  // The name and number of every Subject value. Together with value_count 18, the table pins the
  // whole enum, not just a subset of it.
  const std::pair<const char*, int> table[] = {
      {"ERROR", 0},           {"STATUS_CMD", 1},   {"SAVE_CFG_CMD", 2},      {"ANALYZE_CMD", 3},
      {"SAMPLE_CMD", 4},      {"REFINE_CMD", 5},   {"REVOKE_CMD", 6},        {"INIT_CMD", 7},
      {"INIT_ATELOR_CMD", 8}, {"START_CMD", 9},    {"START_ATELOR_CMD", 10}, {"RUN_CMD", 11},
      {"RUN_ATELOR_CMD", 12}, {"STOP_CMD", 13},    {"IS_RUNNING", 14},       {"SESSION_ID_CMD", 15},
      {"METADATA_CMD", 16},   {"SESSION_CMD", 17},
  };
  const auto* e = requests::Subject_descriptor();
  EXPECT_EQ(e->value_count(), 18);
  for (const auto& [name, number] : table) {
    ASSERT_NE(e->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(e->FindValueByName(name)->number(), number) << name;
    // SubjectName returns the enum value's own name for every defined number.
    EXPECT_EQ(messaging::SubjectName(static_cast<requests::Subject>(number)), name);
  }
  // A number without a name is spelled as its digits.
  EXPECT_EQ(messaging::SubjectName(static_cast<requests::Subject>(99)), "99");
}

// One expected field: its message, name, field number, type and whether it is repeated. The number
// and the type decide how peers decode its bytes.
struct FieldCase {
  const google::protobuf::Descriptor* message;
  const char* field;
  int number;
  FieldDescriptor::Type type;
  bool repeated;
};

TEST(Schema, FieldsTheControllerAndEnginesExchange) {
  using T = FieldDescriptor;
  const FieldCase cases[] = {
      {requests::ResponseMessage::descriptor(), "request_type", 1, T::TYPE_ENUM, false},
      {requests::ResponseMessage::descriptor(), "error_text", 2, T::TYPE_STRING, false},
      {requests::RequestMessage::descriptor(), "request_type", 1, T::TYPE_ENUM, false},
      {requests::ErrorResponseMessage::descriptor(), "base", 1, T::TYPE_MESSAGE, false},
      {requests::IsRunningCmdMessage::descriptor(), "base", 1, T::TYPE_MESSAGE, false},
      {requests::StopCmdMessage::descriptor(), "base", 1, T::TYPE_MESSAGE, false},
      {requests::SessionIdResponseMessage::descriptor(), "session_id", 2, T::TYPE_STRING, false},
      {requests::MetadataResponseMessage::descriptor(), "metadata", 2, T::TYPE_MESSAGE, false},
      {requests::MetadataResponseMessage::Metadata::descriptor(), "report", 1, T::TYPE_STRING, false},
      {requests::InitCmdMessage::descriptor(), "atelor_args", 2, T::TYPE_MESSAGE, false},
      {requests::InitCmdMessage::descriptor(), "runtime_args", 3, T::TYPE_MESSAGE, false},
      {requests::RunCmdMessage::descriptor(), "runtime_args", 3, T::TYPE_MESSAGE, false},
      {requests::RuntimeArguments::descriptor(), "knobs", 2, T::TYPE_STRING, true},
      {requests::AtelorArguments::descriptor(), "http_port", 6, T::TYPE_INT32, false},
      {requests::AtelorArguments::descriptor(), "retain", 12, T::TYPE_BOOL, false},
      {requests::SessionInfo::descriptor(), "num_knob_combinations", 1, T::TYPE_DOUBLE, false},
      {requests::SessionInfo::descriptor(), "experiment_def_id", 10, T::TYPE_INT64, false},
      {requests::StatusResponseMessage::descriptor(), "progress", 5, T::TYPE_UINT32, false},
      {requests::StatusResponseMessage::descriptor(), "workers", 16, T::TYPE_MESSAGE, true},
      {requests::RevokeCmdMessage::descriptor(), "action_id", 2, T::TYPE_UINT64, false},
      {events::LogEvent::descriptor(), "log_level", 1, T::TYPE_STRING, false},
      {events::LogEvent::descriptor(), "signature", 2, T::TYPE_STRING, false},
      {events::LogEvent::descriptor(), "category", 3, T::TYPE_ENUM, false},
      {events::LogEvent::descriptor(), "text", 4, T::TYPE_STRING, false},
      {events::ReadyEvent::descriptor(), "output", 1, T::TYPE_STRING, false},
      {events::ExitEvent::descriptor(), "session_id", 1, T::TYPE_STRING, false},
      {events::ExitEvent::descriptor(), "code", 2, T::TYPE_INT32, false},
      {events::ConfigExplored::descriptor(), "hash", 1, T::TYPE_UINT64, false},
      {events::ProgressEvent::descriptor(), "stage_status", 9, T::TYPE_MESSAGE, false},
      {events::SampleEvent::descriptor(), "metrics", 1, T::TYPE_MESSAGE, true},
      {events::SampleEvent::MetricValue::descriptor(), "value", 2, T::TYPE_DOUBLE, false},
  };
  for (const FieldCase& c : cases) {
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    // ASSERT ends the test at the first missing field, since the checks below it would dereference
    // null.
    ASSERT_NE(f, nullptr) << c.message->full_name() << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.message->full_name() << "." << c.field;
    EXPECT_EQ(f->type(), c.type) << c.message->full_name() << "." << c.field;
    EXPECT_EQ(f->is_repeated(), c.repeated) << c.message->full_name() << "." << c.field;
  }
  // The oneof "args" in InitCmdMessage has exactly two members.
  const auto* args = requests::InitCmdMessage::descriptor()->FindOneofByName("args");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->field_count(), 2);
  // Enum numbers that peers exchange: RUNTIME_BEST is 7 and PRINT_NOW is 1.
  const auto* best = events::StageType_descriptor()->FindValueByName("RUNTIME_BEST");
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->number(), 7);
  const auto* print_now = events::LogEvent::Category_descriptor()->FindValueByName("PRINT_NOW");
  ASSERT_NE(print_now, nullptr);
  EXPECT_EQ(print_now->number(), 1);
}

// Bytes that peers compare or rely on: the type numbers carried, and defaults never written.
TEST(Schema, ExactWireBytes) {
  requests::ResponseMessage error_base;
  // ERROR is 0, the proto3 default for the enum, so the base serializes to no bytes.
  error_base.set_request_type(requests::ERROR);
  requests::ErrorResponseMessage error_reply;
  *error_reply.mutable_base() = error_base;
  requests::IsRunningCmdMessage is_running;
  // This serializes as 0x0a (field 1, a message), 0x02 (two bytes follow), 0x08 (inner field 1 as
  // a varint, 1<<3|0) and 0x0e = 14, IS_RUNNING's number.
  is_running.mutable_base()->set_request_type(requests::IS_RUNNING);
  events::LogEvent silent_log;
  // The category is not written, so SILENT is the enum's zero value. Only text goes out: 0x22
  // (4<<3|2), length 1, then 'x'.
  silent_log.set_category(events::LogEvent::SILENT);
  silent_log.set_text("x");
  events::ExitEvent exit0;
  // Code 0 is the proto3 default and is never written.
  exit0.set_code(0);
  requests::MetadataResponseMessage without_metadata, empty_metadata;
  // mutable_metadata marks the submessage present, so it goes out as 0x12 (2<<3|2) with length 0.
  // The untouched message writes nothing.
  empty_metadata.mutable_metadata();

  // The cases hold references to the messages built above, which stay alive for the whole loop.
  const struct {
    const char* what;
    const google::protobuf::MessageLite& message;
    std::string bytes;
  } cases[] = {
      {"ERROR base", error_base, ""},
      {"error reply", error_reply, std::string("\x0a\x00", 2)},
      {"IS_RUNNING request", is_running, std::string("\x0a\x02\x08\x0e", 4)},
      {"SILENT log: field 4 only", silent_log, std::string("\x22\x01x", 3)},
      {"exit code 0", exit0, ""},
      {"no metadata", without_metadata, ""},
      {"empty metadata", empty_metadata, std::string("\x12\x00", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.SerializeAsString(), c.bytes) << c.what;
}

TEST(Schema, ErrorAndEmptyRepliesReadAsAnyResponse) {
  // Fields at their defaults, whatever the message held before.
  for (const std::string& wire : {std::string("\x0a\x00", 2), std::string()}) {
    requests::SessionIdResponseMessage sid;
    sid.set_session_id("stale");
    ASSERT_TRUE(sid.ParseFromString(wire));
    EXPECT_EQ(sid.session_id(), "");
    requests::MetadataResponseMessage md;
    ASSERT_TRUE(md.ParseFromString(wire));
    EXPECT_FALSE(md.has_metadata());
  }
  // An empty wire leaves base absent, not just empty.
  requests::SessionIdResponseMessage sid;
  ASSERT_TRUE(sid.ParseFromString(""));
  EXPECT_FALSE(sid.has_base());
}

// Parsing an empty string gives code 0, the same value a sender setting 0 produces, since 0 is
// never written.
TEST(Schema, UnwrittenDefaultsReadBack) {
  events::ExitEvent exit;
  ASSERT_TRUE(exit.ParseFromString(""));
  EXPECT_EQ(exit.code(), 0);

  // Absent and empty metadata stay apart.
  requests::MetadataResponseMessage without, with_empty;
  ASSERT_TRUE(without.ParseFromString(""));
  ASSERT_TRUE(with_empty.ParseFromString(std::string("\x12\x00", 2)));
  // Presence is what tells the two apart: the empty submessage is present and has an empty report,
  // while the absent one is not present at all.
  EXPECT_FALSE(without.has_metadata());
  EXPECT_TRUE(with_empty.has_metadata());
  EXPECT_EQ(with_empty.metadata().report(), "");
}

}  // namespace
