// docs/protocol.md against the header: every op, length, field offset and
// size, signedness, constant and error number stated in its tables, and the
// framing of every message of its worked session, must be what
// <drapen/wire.hpp> and the platform define. A client author who codes from
// the document gets the same bytes as one who codes from the header.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol_doc.hpp"
#include "wire.hpp"

namespace drapen {
namespace {

// One row of a field table as the compiler lays the record out. The offset counts from the start
// of the whole message, and lists of these keep the order in which the document has its rows.
struct Field {
    std::string name;
    size_t offset;
    size_t size;
    bool is_signed;
};

// The member's own spelling becomes the expected field name through #f, so renaming a member in
// the header also changes what the document must say. sizeof and decltype take T::f without
// needing an object.
#define DRAPEN_FIELD(T, f) \
    Field { #f, offsetof(T, f), sizeof(T::f), std::is_signed_v<decltype(T::f)> }

// Puts the four header fields in front of a record's own. The payload offsets come from offsetof
// on T and are already relative to the whole message, so they are appended unchanged.
template <class T>
std::vector<Field> with_header(std::vector<Field> payload) {
    // Header members have offsets relative to MsgHeader, so the position of hdr inside T is added
    // to each to make them relative to the message.
    const size_t h = offsetof(T, hdr);
    std::vector<Field> all{
        {"op", h + offsetof(MsgHeader, op), sizeof(MsgHeader::op), false},
        {"len", h + offsetof(MsgHeader, len), sizeof(MsgHeader::len), false},
        {"seq", h + offsetof(MsgHeader, seq), sizeof(MsgHeader::seq), false},
        {"surface_id", h + offsetof(MsgHeader, surface_id), sizeof(MsgHeader::surface_id), false},
    };
    all.insert(all.end(), payload.begin(), payload.end());
    return all;
}

// Serves both the document's table of the header itself and the messages that are nothing but a
// header, such as MSG_DESTROY_SURFACE and MSG_COMMIT_DONE.
const std::vector<Field> HEADER_FIELDS{
    DRAPEN_FIELD(MsgHeader, op), DRAPEN_FIELD(MsgHeader, len), DRAPEN_FIELD(MsgHeader, seq),
    DRAPEN_FIELD(MsgHeader, surface_id)};
// MSG_HELLO and MSG_HELLO_ACK travel in the same record and so share this list.
const std::vector<Field> HELLO_FIELDS =
    with_header<MsgHello>({DRAPEN_FIELD(MsgHello, version), DRAPEN_FIELD(MsgHello, reserved)});

// What the document must say about one op. A least_len of 0 marks a message from the server, for
// which the document leaves that cell empty.
struct Op {
    uint32_t value;
    const char* record;
    size_t size;       // the length the sender writes
    size_t least_len;  // for client-to-server messages, the least len the server takes
    std::vector<Field> fields;
};

// Which record each op travels in; everything else comes from the header.
const std::map<std::string, Op>& ops() {
    // Built on the first call, which comes from a running test, so the namespace-scope field lists
    // it copies are already initialised. An op added here also needs a row in the ops table, a
    // field table and a message in the worked session, since the tests compare against the size or
    // the names of this map.
    static const std::map<std::string, Op> table{
        {"MSG_HELLO", {MSG_HELLO, "MsgHello", sizeof(MsgHello), sizeof(MsgHello), HELLO_FIELDS}},
        {"MSG_CREATE_SURFACE",
         {MSG_CREATE_SURFACE, "MsgCreateSurface", sizeof(MsgCreateSurface), sizeof(MsgCreateSurface),
          with_header<MsgCreateSurface>(
              {DRAPEN_FIELD(MsgCreateSurface, width), DRAPEN_FIELD(MsgCreateSurface, height),
               DRAPEN_FIELD(MsgCreateSurface, x), DRAPEN_FIELD(MsgCreateSurface, y)})}},
        // The area of a commit is optional: the server reads only the header.
        {"MSG_COMMIT",
         {MSG_COMMIT, "MsgCommit", sizeof(MsgCommit), MSG_HEADER_LEN,
          with_header<MsgCommit>({DRAPEN_FIELD(MsgCommit, x), DRAPEN_FIELD(MsgCommit, y),
                                  DRAPEN_FIELD(MsgCommit, width), DRAPEN_FIELD(MsgCommit, height)})}},
        {"MSG_DESTROY_SURFACE",
         {MSG_DESTROY_SURFACE, "MsgHeader", sizeof(MsgHeader), sizeof(MsgHeader), HEADER_FIELDS}},
        {"MSG_HELLO_ACK", {MSG_HELLO_ACK, "MsgHello", sizeof(MsgHello), 0, HELLO_FIELDS}},
        {"MSG_SURFACE_CREATED",
         {MSG_SURFACE_CREATED, "MsgSurfaceCreated", sizeof(MsgSurfaceCreated), 0,
          with_header<MsgSurfaceCreated>(
              {DRAPEN_FIELD(MsgSurfaceCreated, handle_kind), DRAPEN_FIELD(MsgSurfaceCreated, shmid),
               DRAPEN_FIELD(MsgSurfaceCreated, width), DRAPEN_FIELD(MsgSurfaceCreated, height),
               DRAPEN_FIELD(MsgSurfaceCreated, stride), DRAPEN_FIELD(MsgSurfaceCreated, size)})}},
        {"MSG_COMMIT_DONE", {MSG_COMMIT_DONE, "MsgHeader", sizeof(MsgHeader), 0, HEADER_FIELDS}},
        {"MSG_INPUT_EVENT",
         {MSG_INPUT_EVENT, "MsgInputEvent", sizeof(MsgInputEvent), 0,
          with_header<MsgInputEvent>(
              {DRAPEN_FIELD(MsgInputEvent, type), DRAPEN_FIELD(MsgInputEvent, code),
               DRAPEN_FIELD(MsgInputEvent, value), DRAPEN_FIELD(MsgInputEvent, x),
               DRAPEN_FIELD(MsgInputEvent, y)})}},
        {"MSG_ERROR",
         {MSG_ERROR, "MsgError", sizeof(MsgError), 0,
          with_header<MsgError>({DRAPEN_FIELD(MsgError, error), DRAPEN_FIELD(MsgError, reserved)})}},
    };
    return table;
}

// The numbers come from <cerrno> of the platform the test is built on. The error table must list
// exactly these names, besides rows whose value is "any".
const std::map<std::string, uint64_t> ERRORS{
    {"EPROTO", EPROTO}, {"EPROTONOSUPPORT", EPROTONOSUPPORT}, {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC}, {"ENOENT", ENOENT}};

// SOCKET_PATH is a string and cannot stand in this map; the constants test handles it apart and
// adds one to the expected count.
const std::map<std::string, uint64_t> NUMERIC_CONSTANTS{
    {"MSG_HEADER_LEN", MSG_HEADER_LEN}, {"MAX_MSG_LEN", MAX_MSG_LEN},
    {"PROTOCOL_VERSION", PROTOCOL_VERSION}, {"HANDLE_KIND_SHM", HANDLE_KIND_SHM}};

// Event types and codes share one map keyed by name, because their numbers overlap: EV_SYN, REL_X
// and ABS_X are all 0.
const std::map<std::string, uint64_t> INPUT_NAMES{
    {"EV_SYN", EV_SYN}, {"EV_KEY", EV_KEY}, {"EV_REL", EV_REL}, {"EV_ABS", EV_ABS},
    {"REL_X", REL_X},   {"REL_Y", REL_Y},   {"ABS_X", ABS_X},   {"ABS_Y", ABS_Y},
    {"KEY_ESC", KEY_ESC}};

// Every name the document may give a value to, with that value.
std::map<std::string, uint64_t> known_values() {
    std::map<std::string, uint64_t> all;
    for (const auto& [name, op] : ops()) all[name] = op.value;
    // insert keeps an entry that is already there, so a name repeated across the maps would keep
    // its first value.
    for (const auto* m : {&ERRORS, &NUMERIC_CONSTANTS, &INPUT_NAMES}) all.insert(m->begin(), m->end());
    return all;
}

// The document is parsed once for the suite and then only read. A file that cannot be opened
// yields an empty document instead of an error, and each test then fails for want of its tables or
// session.
class ProtocolDocTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { doc_ = new doc::ProtocolDoc(doc::read_protocol_doc(DRAPEN_PROTOCOL_DOC)); }
    static void TearDownTestSuite() { delete doc_; }

    // The tables whose header row begins with these columns.
    static std::vector<const doc::Table*> tables_with(const std::vector<std::string>& columns) {
        // The pointers lead into doc_->tables, which does not change after parsing, so they hold
        // until the suite is torn down.
        std::vector<const doc::Table*> out;
        for (const auto& t : doc_->tables) {
            // The size check has to come first: std::equal with three iterators reads as many
            // entries from the table as columns holds. Only the beginning is compared, so {"op",
            // "name"} also finds a table with further columns behind those two.
            if (t.columns.size() >= columns.size() &&
                std::equal(columns.begin(), columns.end(), t.columns.begin()))
                out.push_back(&t);
        }
        return out;
    }
    static const doc::Table& only_table(const std::vector<std::string>& columns) {
        auto found = tables_with(columns);
        // EXPECT, since a fatal assertion cannot be used in a function that returns a value. The
        // test goes on with the first match or, without one, with an empty table, static so that
        // the reference stays valid.
        EXPECT_EQ(found.size(), 1u) << "tables headed " << ::testing::PrintToString(columns);
        static const doc::Table none;
        return found.empty() ? none : *found.front();
    }
    // Looking a column up by its heading lets the document move it. If it is missing, the failure
    // is recorded and index 0 only lets the test run on.
    static size_t column(const doc::Table& t, const std::string& name) {
        for (size_t i = 0; i < t.columns.size(); ++i) {
            if (t.columns[i] == name) return i;
        }
        ADD_FAILURE() << "table at line " << t.line << " has no column " << name;
        return 0;
    }

    static doc::ProtocolDoc* doc_;
};

doc::ProtocolDoc* ProtocolDocTest::doc_ = nullptr;

TEST_F(ProtocolDocTest, ConstantsTableGivesTheHeaderValues) {
    const doc::Table& t = only_table({"name", "value", "meaning"});
    std::set<std::string> seen;
    for (const auto& row : t.rows) {
        const std::string& name = row.at(0);
        seen.insert(name);
        if (name == "SOCKET_PATH") {
            // The parser strips backticks and white space but keeps double quotes, so the expected
            // text needs them too.
            EXPECT_EQ(row.at(1), '"' + std::string(SOCKET_PATH) + '"');
        } else if (NUMERIC_CONSTANTS.count(name)) {
            // number() returns an optional, and an empty one equals no value: a cell that is not a
            // number fails here instead of passing as 0.
            EXPECT_EQ(doc::number(row.at(1)), NUMERIC_CONSTANTS.at(name)) << name;
        } else {
            ADD_FAILURE() << "the header has no constant " << name;
        }
    }
    // Unknown names have already failed above, so a smaller count means a constant without a row.
    // The extra one is SOCKET_PATH.
    EXPECT_EQ(seen.size(), NUMERIC_CONSTANTS.size() + 1) << "every constant of the header is listed";
}

TEST_F(ProtocolDocTest, OpsTableGivesEveryOpItsValueRecordAndLengths) {
    const doc::Table& t = only_table({"op", "name"});
    const size_t length = column(t, "length");
    const size_t least_col = column(t, "least len accepted");
    const size_t record = column(t, "record");
    std::set<std::string> seen;
    for (const auto& row : t.rows) {
        const std::string& name = row.at(1);
        // Fatal, because ops().at(name) below would throw for an unknown name.
        ASSERT_TRUE(ops().count(name)) << "the header has no op " << name;
        EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
        const Op& op = ops().at(name);
        EXPECT_EQ(doc::number(row.at(0)), op.value) << name;
        EXPECT_EQ(doc::number(row.at(length)), op.size) << name;
        EXPECT_EQ(row.at(record), op.record) << name;
        if (op.least_len != 0) {
            EXPECT_EQ(doc::number(row.at(least_col)), op.least_len) << "least len of " << name;
        } else {
            EXPECT_EQ(row.at(least_col), "") << name << " is never sent to the server";
        }
        // The direction follows from the op: client ops are below 0x80.
        EXPECT_EQ(row.at(2).rfind(op.value < 0x80 ? "client to server" : "server to client", 0), 0u)
            << name;
    }
    // With unknown names and duplicates ruled out in the loop, equal counts mean that the table
    // and the map hold the same ops.
    EXPECT_EQ(seen.size(), ops().size()) << "every op of the header is listed";
}

// The record a field table describes, from the heading above it.
std::string record_of(const std::string& heading) {
    // Tested first, so a heading that mentions the header record anywhere counts as its table,
    // whatever else it quotes.
    if (heading.find("`MsgHeader`") != std::string::npos) return "MsgHeader";
    // Otherwise the first text in backticks is taken. For "## `MSG_COMMIT`" b is 3 and e is 14,
    // which gives the 10 characters from position 4. A heading without a complete pair gives an
    // empty name, which the caller rejects.
    size_t b = heading.find('`');
    size_t e = heading.find('`', b + 1);
    return b == std::string::npos || e == std::string::npos ? std::string{}
                                                           : heading.substr(b + 1, e - b - 1);
}

TEST_F(ProtocolDocTest, FieldTablesMatchTheRecordsByteForByte) {
    std::set<std::string> described;
    for (const doc::Table* t : tables_with({"offset", "size", "field", "type"})) {
        const std::string name = record_of(t->heading);
        SCOPED_TRACE("table under \"" + t->heading + "\"");
        const std::vector<Field>* fields = name == "MsgHeader" ? &HEADER_FIELDS : nullptr;
        // Message tables are headed by the op's name, not the record's, so two ops sharing a
        // record each need a table of their own.
        if (ops().count(name)) fields = &ops().at(name).fields;
        ASSERT_NE(fields, nullptr) << "no record is named in the heading";
        EXPECT_TRUE(described.insert(name).second) << name << " is described twice";
        // Fatal, because the loop below indexes the rows by the number of fields.
        ASSERT_EQ(t->rows.size(), fields->size()) << "one row for each field of " << name;
        // Rows and fields are paired by position, so the document must list the fields in the
        // order of the lists above.
        for (size_t i = 0; i < fields->size(); ++i) {
            const auto& row = t->rows[i];
            const Field& f = (*fields)[i];
            EXPECT_EQ(row.at(2), f.name);
            EXPECT_EQ(doc::number(row.at(0)), f.offset) << f.name;
            EXPECT_EQ(doc::number(row.at(1)), f.size) << f.name;
            EXPECT_EQ(row.at(3), f.is_signed ? "i32" : "u32") << f.name;
        }
        // The value column is optional, and the table of the bare header has no single op to
        // compare with.
        if (!ops().count(name) || t->columns.size() < 5 || t->columns[4] != "value") continue;
        // The op and len rows give the message's own values.
        EXPECT_EQ(doc::number(t->rows.at(0).at(4)), ops().at(name).value);
        // This is the length the sender writes, not the least the server takes: for MSG_COMMIT the
        // whole record, although a bare header is accepted.
        EXPECT_EQ(doc::number(t->rows.at(1).at(4)), ops().at(name).size);
    }
    for (const auto& [name, op] : ops()) EXPECT_TRUE(described.count(name)) << name << " has no table";
    EXPECT_TRUE(described.count("MsgHeader"));
}

TEST_F(ProtocolDocTest, ErrorTableGivesTheLinuxNumbers) {
    const doc::Table& t = only_table({"name", "value", "sent for"});
    std::set<std::string> seen;
    for (const auto& row : t.rows) {
        // Skipped before the lookup and left out of seen, so such a row does not disturb the count
        // at the end.
        if (row.at(1) == "any") continue;  // the failed segment call's own number
        ASSERT_TRUE(ERRORS.count(row.at(0))) << "the protocol sends no " << row.at(0);
        EXPECT_EQ(doc::number(row.at(1)), ERRORS.at(row.at(0))) << row.at(0);
        seen.insert(row.at(0));
    }
    EXPECT_EQ(seen.size(), ERRORS.size()) << "every error number is listed";
}

// "NAME (value)" anywhere in a table, as in "`EV_REL` (2)" or
// "`PROTOCOL_VERSION` (0)", must give the name's own value.
TEST_F(ProtocolDocTest, EveryNamedValueInTheTablesIsRight) {
    const auto known = known_values();
    // Cells arrive without backticks, so "`EV_REL` (2)" is matched as "EV_REL (2)" and captures
    // EV_REL and 2. Parentheses holding anything but a number are passed over.
    const std::regex named(R"(([A-Z][A-Z0-9_]+) \((0x[0-9a-fA-F]+|[0-9]+)\))");
    int checked = 0;
    for (const auto& t : doc_->tables) {
        for (const auto& row : t.rows) {
            for (const auto& cell : row) {
                // One cell may name several values; the iterator visits each match in turn.
                for (std::sregex_iterator m(cell.begin(), cell.end(), named), end; m != end; ++m) {
                    const std::string name = (*m)[1];
                    ASSERT_TRUE(known.count(name)) << "line " << t.line << ": unknown name " << name;
                    EXPECT_EQ(doc::number((*m)[2]), known.at(name)) << "line " << t.line << ": " << name;
                    ++checked;
                }
            }
        }
    }
    // Guards against a vacuous pass, should the pattern or the document's notation change so that
    // nothing matches.
    EXPECT_GT(checked, 0) << "the tables name no value at all";
}

// Each message of the worked session is framed as the header says: as many
// bytes as its len, the op its label names, the length of that op, sent by
// the side that sends that op. Only the server's bytes may vary.
TEST_F(ProtocolDocTest, WorkedSessionIsFramedByTheHeader) {
    const auto& steps = doc_->session;
    ASSERT_FALSE(steps.empty()) << "no worked session";
    std::set<std::string> shown;
    for (const auto& step : steps) {
        SCOPED_TRACE("line " + std::to_string(step.line) + ": " + step.label);
        // A device step has no message bytes: its label, such as "EV_REL REL_X 5", is the whole
        // event, and both names must be known.
        if (step.who == 'D') {
            std::istringstream words(step.label);
            std::string type, code;
            int value = 0;
            EXPECT_TRUE(words >> type >> code >> value);
            EXPECT_TRUE(INPUT_NAMES.count(type) && INPUT_NAMES.count(code));
            EXPECT_TRUE(step.bytes.empty());
            continue;
        }
        ASSERT_TRUE(ops().count(step.label)) << "unknown op";
        const Op& op = ops().at(step.label);
        shown.insert(step.label);
        EXPECT_EQ(step.who == 'C', op.value < 0x80) << "sent by the wrong side";
        // Fatal, because word() indexes the bytes unchecked; op and len lie within the header.
        ASSERT_GE(step.bytes.size(), size_t{MSG_HEADER_LEN});
        // Reads four bytes as a little-endian number: 10 00 00 00 in hexadecimal gives 16.
        auto word = [&](size_t at) {
            uint32_t v = 0;
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_NE(step.bytes[at + i], doc::ANY_BYTE) << "the header never varies";
                v |= static_cast<uint32_t>(step.bytes[at + i] & 0xff) << (8 * i);
            }
            return v;
        };
        EXPECT_EQ(word(0), op.value) << "op";
        EXPECT_EQ(word(4), step.bytes.size()) << "len against the bytes shown";
        // With the check before it, this ties the bytes shown, the len field and the record's size
        // together, so the session has to show messages at full length.
        EXPECT_EQ(word(4), op.size) << "len against the record";
        if (step.who == 'C') {
            // The replay in protocol_session_test.cpp sends these bytes as they stand, where
            // ANY_BYTE would turn into 0xff.
            for (int b : step.bytes) EXPECT_NE(b, doc::ANY_BYTE) << "a client knows every byte it sends";
        }
    }
    // shown holds known ops only, so equal counts mean that none is missing from the session.
    EXPECT_EQ(shown.size(), ops().size()) << "the session shows every message";
}

}  // namespace
}  // namespace drapen
