/*
 * Builds a fixed list of protobuf envelopes, each paired with the number of the envelope field
 * that holds its sub-message, and separately a NOOP envelope padded to an exact serialized size.
 * Both start from Envelope, which fills in the probe id and the command. FlusherSamples then goes
 * block by block: a block fills the sub-message that belongs to its command and appends the
 * envelope, so the order of the blocks is the order of the list. GUIDs, flow key and time stamp
 * are shared constants, which keeps related messages consistent with one another.
 */
#include "idl/tests/support/FlusherSamples.h"

#include <stdexcept>

namespace veltor::test {

namespace {

using FLUSHER::Message;

constexpr const char* kProbe = "probe-7";
// The GUIDs tie messages together across blocks. kCG runs through the counter group's batches and
// is also the subject of the edge batch, while kSG runs through the session group and is the
// vertex side of that same edge batch. kAG, kRG and kFG each stay within one begin and end pair.
constexpr const char* kCG = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
constexpr const char* kSG = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const char* kAG = "{0A1B2C3D-0000-4000-8000-00000000AA01}";
constexpr const char* kRG = "{0A1B2C3D-0000-4000-8000-00000000BB02}";
constexpr const char* kFG = "{0A1B2C3D-0000-4000-8000-00000000CC03}";
// The alert and resource samples repeat these two endpoints, split into address and port fields,
// so a change here has to be carried over to them by hand.
constexpr const char* kFlow = "06A:0A.00.00.01:p-D431_0A.00.00.02:p-0050";
// The other times are offsets back from this value. It is a multiple of 60 (28333335 * 60), so
// with the bucket size of 60 set below both kStamp and kStamp - 60 fall on a bucket boundary.
constexpr int64_t kStamp = 1700000100;

Message Envelope(Message::Command command) {
  Message m;
  // TERMINATE_ENGINE is the one command that gets this fixed text as its probe id, so a test that
  // expects kProbe in every sample has to except it.
  m.set_probe_id(command == Message::TERMINATE_ENGINE ? "probe shutting" : kProbe);
  m.set_command(command);
  return m;
}

}  // namespace

// The list is built afresh on each call and returned by value, so a test may alter its own copy.
std::vector<FlusherSample> FlusherSamples() {
  std::vector<FlusherSample> out;
  // The field number is typed in by hand at each call and nothing here compares it with the
  // schema: it must be the number of the sub-message that the block has just filled. The message
  // comes in by value, so the block's own m is copied once and that copy is moved into the list.
  auto add = [&](Message m, int field) { out.push_back({std::move(m), field}); };

  {
    Message m = Envelope(Message::OPEN_ENGINE);
    auto* s = m.mutable_open_engine();
    s->set_engine_id(2);
    // The engine opens at 1700000000, so the data times in the later samples (kStamp - 60 up to
    // kStamp) all lie between the opening and the flush.
    s->set_open_time(kStamp - 100);
    s->set_run_mode("live");
    add(m, 11);
  }
  {
    Message m = Envelope(Message::BEGIN_ENGINE_FLUSH);
    // The first mutable_ call creates the sub-message and marks it present; the second returns the
    // same object, so both values end up in one sub-message.
    m.mutable_begin_engine_flush()->set_engine_id(2);
    m.mutable_begin_engine_flush()->set_timestamp(kStamp);
    add(m, 15);
  }
  // A counter group: traffic, topper, key-update, new-key and edge batches.
  {
    Message m = Envelope(Message::BEGIN_CG_FLUSH);
    auto* s = m.mutable_begin_cg_flush();
    s->set_guid(kCG);
    s->set_timestamp(kStamp);
    s->set_bucket_size(60);
    s->set_cardinality_bits(8);
    s->set_name("Hosts");
    add(m, 21);
  }
  {
    Message m = Envelope(Message::CG_FLUSH);
    auto* s = m.mutable_cg_flush();
    s->set_timestamp(kStamp - 60);
    s->set_key("0A.00.00.01");
    // Covers a zero, which a repeated field keeps as an element, a negative value, and 1 << 40
    // (1099511627776), which does not fit in 32 bits. Each element is spelled as int64_t because a
    // braced list needs one common type and shifting a plain int by 40 would be undefined.
    for (int64_t v : {int64_t{1500}, int64_t{3}, int64_t{0}, int64_t{-1}, int64_t{1} << 40}) s->add_values(v);
    add(m, 22);
  }
  {
    Message m = Envelope(Message::END_CG_FLUSH);
    m.mutable_end_cg_flush()->set_guid(kCG);
    m.mutable_end_cg_flush()->set_name("Hosts");
    add(m, 23);
  }
  {
    Message m = Envelope(Message::BEGIN_CGTOP_FLUSH);
    auto* s = m.mutable_begin_cgtop_flush();
    s->set_guid(kCG);
    s->set_meter(128 + 1);
    s->set_name("Hosts");
    add(m, 24);
  }
  {
    Message m = Envelope(Message::CGTOP_FLUSH);
    auto* s = m.mutable_cgtop_flush();
    s->set_timestamp(kStamp - 60);
    s->set_key("SYS:GROUP_TOTALS");
    s->set_value(987654321);
    add(m, 25);
  }
  {
    Message m = Envelope(Message::END_CGTOP_FLUSH);
    m.mutable_end_cgtop_flush()->set_guid(kCG);
    m.mutable_end_cgtop_flush()->set_name("Hosts");
    add(m, 26);
  }
  {
    Message m = Envelope(Message::BEGIN_KEY_UPDATE);
    m.mutable_begin_key_update()->set_guid(kCG);
    add(m, 90);
  }
  {
    Message m = Envelope(Message::KEY_UPDATE);
    auto* s = m.mutable_key_update();
    s->set_key("0A.00.00.01");
    s->set_label("gateway");
    s->set_description("the lab's router");
    add(m, 91);
  }
  {
    // Belongs inside the key-update batch, so it stands before END_KEY_UPDATE although its field
    // number, 93, is higher than the 92 of that message. The list follows the conversation, not
    // the numbers.
    Message m = Envelope(Message::SET_KEY_ATTRIBUTE);
    auto* s = m.mutable_set_key_attribute();
    s->set_key("0A.00.00.01");
    s->set_attribute_name("owner");
    s->set_attribute_value("netops");
    add(m, 93);
  }
  {
    Message m = Envelope(Message::END_KEY_UPDATE);
    m.mutable_end_key_update()->set_guid(kCG);
    m.mutable_end_key_update()->set_status("ok");
    add(m, 92);
  }
  {
    Message m = Envelope(Message::BEGIN_CGINKEY_FLUSH);
    m.mutable_begin_cginkey_flush()->set_guid(kCG);
    add(m, 27);
  }
  {
    Message m = Envelope(Message::CGINKEY_FLUSH);
    m.mutable_cginkey_flush()->set_key("0A.00.00.09");
    add(m, 28);
  }
  {
    Message m = Envelope(Message::END_CGINKEY_FLUSH);
    // Only the name is set here, so this message cannot be matched to its BEGIN through kCG.
    m.mutable_end_cginkey_flush()->set_name("Hosts");
    add(m, 29);
  }
  // A session group: flows, one tracker.
  {
    Message m = Envelope(Message::BEGIN_IP_FLOW_FLUSH);
    m.mutable_begin_ip_flow_flush()->set_guid(kSG);
    add(m, 40);
  }
  {
    Message m = Envelope(Message::IP_FLOW_FLUSH);
    auto* s = m.mutable_ip_flow_flush();
    s->set_key(kFlow);
    s->set_start_time(kStamp - 50);
    s->set_last_time(kStamp - 5);
    // The two directions differ in every count, so a mix-up of az and za shows in a comparison.
    s->set_az_bytes(1200);
    s->set_za_bytes(45000);
    s->set_az_packets(12);
    s->set_za_packets(40);
    s->set_az_payload_bytes(400);
    s->set_za_payload_bytes(43000);
    s->set_setup_rtt(1800);
    s->set_retransmissions(2);
    s->set_state_flags(0x8013);
    s->set_aux_keys_0("p-0050");
    s->set_aux_keys_1("01.02.03.04|05.06.07.08");
    s->set_aux_keys_2("[natip]C0.A8.01.01|[natport]p-1F90");
    s->set_start_time_usec(250000);
    // The largest microsecond part that still stays below a full second, next to a start of a
    // quarter second.
    s->set_last_time_usec(999999);
    add(m, 41);
  }
  {
    Message m = Envelope(Message::END_IP_FLOW_FLUSH);
    m.mutable_end_ip_flow_flush()->set_flush_type(FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
    m.mutable_end_ip_flow_flush()->set_text("done");
    add(m, 42);
  }
  {
    Message m = Envelope(Message::BEGIN_IPF_TRACK_FLUSH);
    auto* s = m.mutable_begin_ipf_track_flush();
    s->set_guid(kSG);
    s->set_tracker_id(3);
    s->set_tracker_name("Top talkers");
    add(m, 43);
  }
  {
    Message m = Envelope(Message::IPF_TRACK_FLUSH);
    auto* s = m.mutable_ipf_track_flush();
    s->set_timestamp(kStamp);
    s->set_rank(1);
    s->set_key(kFlow);
    // The sum of both directions of the session sample with the same key: 1200 + 45000 bytes.
    // Change them together.
    s->set_value(46200);
    s->set_start_time(kStamp - 50);
    s->set_last_time(kStamp - 5);
    s->set_flow_tag("web");
    add(m, 44);
  }
  {
    Message m = Envelope(Message::END_IPF_TRACK_FLUSH);
    auto* s = m.mutable_end_ipf_track_flush();
    s->set_guid(kSG);
    s->set_tracker_id(3);
    s->set_tracker_name("Top talkers");
    add(m, 45);
  }
  // Alert, resource and document groups.
  {
    Message m = Envelope(Message::BEGIN_ALERT_FLUSH);
    auto* s = m.mutable_begin_alert_flush();
    s->set_guid(kAG);
    s->set_timestamp(kStamp);
    s->set_name("IDS");
    add(m, 60);
  }
  {
    Message m = Envelope(Message::ALERT_FLUSH);
    auto* s = m.mutable_alert_flush();
    s->set_timestamp(kStamp - 30);
    s->set_source_ip("0A.00.00.01");
    s->set_source_port("p-D431");
    s->set_dest_ip("0A.00.00.02");
    s->set_dest_port("p-0050");
    s->set_sig_id("2100498");
    s->set_dispatch_message_1("GPL ATTACK_RESPONSE id check returned root");
    s->set_classification("Potentially Bad Traffic");
    s->set_protocol(6);
    s->set_generator(1);
    s->set_sig_revision(7);
    s->set_priority(2);
    s->set_event_id(4411);
    s->set_extra_number(-5);
    s->set_dispatch_message_2("second text");
    s->set_alert_status("open");
    s->set_acknowledge_flag(1);
    s->set_tactic_id("TA0001");
    s->set_technique_id("T1190");
    // The technique id is a prefix of this one, so only a comparison of the whole value tells the
    // two fields apart.
    s->set_subtechnique_id("T1190.001");
    add(m, 61);
  }
  {
    Message m = Envelope(Message::END_ALERT_FLUSH);
    m.mutable_end_alert_flush()->set_guid(kAG);
    m.mutable_end_alert_flush()->set_name("IDS");
    add(m, 62);
  }
  {
    Message m = Envelope(Message::BEGIN_RESOURCE_FLUSH);
    auto* s = m.mutable_begin_resource_flush();
    s->set_guid(kRG);
    s->set_timestamp(kStamp);
    s->set_name("URIs");
    add(m, 70);
  }
  {
    Message m = Envelope(Message::RESOURCE_FLUSH);
    auto* s = m.mutable_resource_flush();
    s->set_timestamp(kStamp - 20);
    s->set_source_ip("0A.00.00.01");
    s->set_source_port("p-D431");
    s->set_dest_ip("0A.00.00.02");
    s->set_dest_port("p-0050");
    // The two escaped bytes are one UTF-8 character outside ASCII. They close the literal on
    // purpose of syntax: a hex escape takes in every hex digit that follows, so text added after
    // them needs a literal of its own.
    s->set_resource_uri("http://example.test/index.html?q=\xc3\xa9");
    s->set_user_label("page");
    add(m, 71);
  }
  {
    Message m = Envelope(Message::END_RESOURCE_FLUSH);
    m.mutable_end_resource_flush()->set_guid(kRG);
    m.mutable_end_resource_flush()->set_name("URIs");
    add(m, 72);
  }
  {
    Message m = Envelope(Message::BEGIN_FTS_FLUSH);
    auto* s = m.mutable_begin_fts_flush();
    s->set_guid(kFG);
    s->set_timestamp(kStamp);
    s->set_name("Documents");
    add(m, 80);
  }
  {
    Message m = Envelope(Message::FTS_FLUSH);
    auto* s = m.mutable_fts_flush();
    s->set_timestamp(kStamp - 10);
    s->set_doc_id(4000000000);  // unsigned 32-bit ids above INT32_MAX stay positive
    s->set_flow_key(kFlow);
    s->set_attributes("type=text/plain");
    // The explicit length carries the text past the embedded NUL: 8 + 1 + 8 characters, the NUL,
    // then 6 more make 24. Without it the string would end after 17 characters. Edit the text and
    // the number together.
    s->set_full_content(std::string("line one\nline two\0binary", 24));
    add(m, 81);
  }
  {
    Message m = Envelope(Message::END_FTS_FLUSH);
    m.mutable_end_fts_flush()->set_guid(kFG);
    m.mutable_end_fts_flush()->set_name("Documents");
    add(m, 82);
  }
  // The engine's own edge table, then the end of the engine flush.
  {
    Message m = Envelope(Message::BEGIN_EDGE_FLUSH);
    auto* s = m.mutable_begin_edge_flush();
    s->set_subject_guid(kCG);
    s->set_vertex_guid(kSG);
    s->set_timestamp(kStamp);
    s->set_owner_tag("[TSE:2]");
    add(m, 100);
  }
  {
    Message m = Envelope(Message::EDGE_FLUSH);
    auto* s = m.mutable_edge_flush();
    s->set_subject_key("0A.00.00.01");
    s->add_vertex_keys("0A.00.00.02");
    s->add_vertex_keys("0A.00.00.03");
    // The two lists hold different numbers, one of them negative, so neither can stand in for the
    // other unnoticed.
    s->add_extra_values_3(1);
    s->add_extra_values_3(2);
    s->add_extra_values_4(-3);
    s->add_extra_values_4(4);
    add(m, 101);
  }
  {
    Message m = Envelope(Message::END_EDGE_FLUSH);
    auto* s = m.mutable_end_edge_flush();
    s->set_subject_guid(kCG);
    s->set_owner_tag("[TSE:2]");
    s->set_timestamp(kStamp);
    add(m, 102);
  }
  {
    Message m = Envelope(Message::END_ENGINE_FLUSH);
    m.mutable_end_engine_flush()->set_engine_id(2);
    m.mutable_end_engine_flush()->set_timestamp(kStamp);
    add(m, 16);
  }
  {
    Message m = Envelope(Message::CLOSE_ENGINE);
    m.mutable_close_engine()->set_text("Close Engine sent to flushd");
    add(m, 12);
  }
  // Outside an engine's conversation.
  {
    Message m = Envelope(Message::NOOP);
    m.mutable_noop()->set_text("testing blocked from hub-1");
    add(m, 7);
  }
  {
    Message m = Envelope(Message::TERMINATE_ENGINE);
    // The trailing space is part of the value and has to be kept in any expected text.
    m.mutable_terminate_engine()->set_text("TERMINATE ENGINE send to Flushd ");
    add(m, 13);
  }
  {
    Message m = Envelope(Message::OK);
    m.mutable_ok_response()->set_code(0);
    m.mutable_ok_response()->set_text("fine");
    add(m, 5);
  }
  {
    Message m = Envelope(Message::ERROR);
    auto* s = m.mutable_error_response();
    s->set_failed_command(22);
    s->set_error_code(-1);
    s->set_text("bad batch");
    add(m, 6);
  }
  {
    Message m = Envelope(Message::TERMINATE_CTL);
    m.mutable_terminate_ctl()->set_text("stop");
    add(m, 50);
  }
  return out;
}

// The size must leave room for the fixed part of the envelope. For a smaller one the first
// correction would take the text length below zero, which wraps to a huge size_t that std::string
// refuses with an exception.
FLUSHER::Message FlusherOfSize(size_t size) {
  FLUSHER::Message m = Envelope(FLUSHER::Message::NOOP);
  // The length prefixes grow with the text, so step towards the size until it fits exactly.
  size_t text = size;
  // Starts with a text as long as the whole envelope and corrects by the excess. If the framing
  // takes 15 bytes, size 100 gives 115 in the first round, the text shrinks to 85, and the second
  // round hits 100. The limit is needed because one more character can add two bytes when a length
  // prefix grows, and a size skipped that way would make the steps alternate for ever.
  for (int round = 0; round < 8; ++round) {
    m.mutable_noop()->set_text(std::string(text, 'n'));
    const size_t now = m.ByteSizeLong();
    if (now == size) return m;
    // Also right when the envelope is too long: the unsigned sum may wrap on the way but comes out
    // as text minus the excess.
    text = text + size - now;
  }
  throw std::logic_error("no NOOP envelope of " + std::to_string(size) + " bytes");
}

}  // namespace veltor::test
