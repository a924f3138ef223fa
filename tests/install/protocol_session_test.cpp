// The worked session of docs/protocol.md, replayed against the real server:
// the client's bytes are sent as the document shows them, a device event is
// fed where it says so, and every message the server writes must be the
// document's bytes (but for those it marks as varying). A destroy that got a
// reply, or a reply out of order, shows as the wrong next message.
#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <sstream>

#include "protocol_doc.hpp"
#include "testkit.hpp"

namespace drapen {
namespace {

using testkit::Client;
using testkit::Server;
using testkit::ServerOptions;

std::string hex(const std::vector<int>& bytes) {
    std::ostringstream out;
    for (int b : bytes) {
        if (b == doc::ANY_BYTE) out << "?? ";
        else out << std::hex << std::setw(2) << std::setfill('0') << b << ' ';
    }
    return out.str();
}

bool feed(Server& server, const std::string& event) {
    static const std::map<std::string, uint16_t> names{
        {"EV_KEY", EV_KEY}, {"EV_REL", EV_REL}, {"EV_ABS", EV_ABS}, {"REL_X", REL_X},
        {"REL_Y", REL_Y},   {"ABS_X", ABS_X},   {"ABS_Y", ABS_Y},   {"KEY_ESC", KEY_ESC}};
    std::istringstream words(event);
    std::string type, code;
    int32_t value = 0;
    if (!(words >> type >> code >> value) || !names.count(type) || !names.count(code)) return false;
    return server.send_event(0, names.at(type), names.at(code), value);
}

TEST(ProtocolSession, ServerWritesTheDocumentedBytes) {
    const doc::ProtocolDoc protocol = doc::read_protocol_doc(DRAPEN_PROTOCOL_DOC);
    ASSERT_FALSE(protocol.session.empty());

    ServerOptions options;
    options.screen.width = 320;  // the screen the document names
    options.screen.height = 240;
    options.event1 = false;
    Server server(options);
    ASSERT_TRUE(server.wait_listening());
    auto client = Client::connect();
    ASSERT_TRUE(client);

    for (const doc::Step& step : protocol.session) {
        SCOPED_TRACE("line " + std::to_string(step.line) + ": " + step.who + ": " + step.label);
        if (step.who == 'D') {
            ASSERT_TRUE(feed(server, step.label));
        } else if (step.who == 'C') {
            std::vector<uint8_t> bytes(step.bytes.begin(), step.bytes.end());
            ASSERT_TRUE(client->send(bytes));
        } else {
            auto got = client->read_msg();
            ASSERT_TRUE(got) << "the server sent nothing";
            std::vector<int> seen(got->begin(), got->end());
            std::vector<int> expected = step.bytes;
            ASSERT_EQ(seen.size(), expected.size()) << hex(seen);
            for (size_t i = 0; i < seen.size(); ++i) {
                if (expected[i] == doc::ANY_BYTE) expected[i] = seen[i];
            }
            EXPECT_EQ(hex(seen), hex(expected));
        }
    }
    // The session ends on the error; nothing else is on its way.
    EXPECT_FALSE(client->read_msg(testkit::Timeout{300}));
}

}  // namespace
}  // namespace drapen
