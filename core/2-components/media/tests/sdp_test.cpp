/*
 * Pins how session descriptions are written and read, by taking a built description through write
 * and parse and by feeding literal text to parse. The round trip compares the sample's fields with
 * what comes back, and the loose-form test shows which variations are accepted and how they are
 * normalised. The later tests hold parse to its limits: repeated formats collapse into one, the
 * memory a description takes stays in proportion to the text allowed, and malformed input is
 * refused with an exact message. The helpers fill, spellings and footprint build the large inputs
 * and measure the results.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quoralin/media/sdp.hpp"

namespace quoralin::media::sdp {
namespace {

// An offer with one audio section whose codecs stand in the order of its formats. The round trip
// looks codecs up by index, so a change to one list needs the same change in the other. Port,
// protocol and direction keep their defaults.
SessionDescription sample_offer() {
    MediaSection audio;
    audio.media = "audio";
    audio.formats = {"111", "9", "0", "8"};
    audio.codecs = {{111, "opus", 48000, 2, "minptime=10;useinbandfec=1"},
                    {9, "G722", 8000, 1, ""},
                    {0, "PCMU", 8000, 1, ""},
                    {8, "PCMA", 8000, 1, ""}};
    audio.mid = "0";
    audio.rtcp_mux = true;
    audio.ice_ufrag = "abcdEFGHijklMNOP";
    audio.ice_pwd = "abcdefghijklmnopqrstuvwxyzABCDEF";
    audio.fingerprint_algorithm = "sha-256";
    // 95 characters are 32 hex pairs with 31 separators between them, the length of a SHA-256
    // fingerprint.
    audio.fingerprint = std::string(95, 'A');
    // The colons land on indexes 2, 5 and so on up to 92, which leaves a full pair at 93 and 94.
    for (std::size_t i = 2; i < audio.fingerprint.size(); i += 3) audio.fingerprint[i] = ':';
    audio.setup = Setup::actpass;
    // Above 2147483647, the most a signed 32-bit integer holds, so a signed step on the way would
    // show as a mismatch.
    audio.ssrc = 3735928559u;
    audio.cname = "cnameXYZ";
    audio.msid = "quoralin audio";
    audio.candidates = {"1 1 udp 2130706431 192.0.2.1 40000 typ host"};
    audio.end_of_candidates = true;
    SessionDescription d;
    // Needs more than 32 bits, so a narrowed session id would not compare equal.
    d.session_id = 1234567890123ull;
    d.session_version = 3;
    d.bundle = {"0"};
    d.media.push_back(audio);
    return d;
}

// A mistake shared by write and parse would cancel out in the round trip, so some lines are first
// matched literally.
TEST(Sdp, OurOfferReadsBackWhole) {
    const auto original = sample_offer();
    const std::string text = write(original);
    // sample_offer sets neither port nor protocol, so this also pins what a section left at its
    // defaults is written as.
    EXPECT_NE(text.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"), std::string::npos);
    // One search string spans both lines, so the fmtp line has to follow directly after its
    // rtpmap.
    EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
    // PCMU has one channel, and a single channel is written without a "/1" suffix.
    EXPECT_NE(text.find("a=rtpmap:0 PCMU/8000\r\n"), std::string::npos);

    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->session_id, original.session_id);
    EXPECT_EQ(parsed->session_version, 3u);
    EXPECT_EQ(parsed->bundle, original.bundle);
    // Stops the test on a wrong count, because the next line indexes the vector.
    ASSERT_EQ(parsed->media.size(), 1u);
    const MediaSection& a = parsed->media[0];
    const MediaSection& b = original.media[0];
    EXPECT_EQ(a.formats, b.formats);
    ASSERT_EQ(a.codecs.size(), 4u);
    EXPECT_EQ(a.codecs[0].name, "opus");
    EXPECT_EQ(a.codecs[0].channels, 2);
    EXPECT_EQ(a.codecs[0].fmtp, "minptime=10;useinbandfec=1");
    EXPECT_EQ(a.codecs[3].payload_type, 8);
    EXPECT_EQ(a.ice_ufrag, b.ice_ufrag);
    EXPECT_EQ(a.ice_pwd, b.ice_pwd);
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_EQ(a.setup, Setup::actpass);
    EXPECT_TRUE(a.rtcp_mux);
    EXPECT_EQ(a.mid, "0");
    EXPECT_EQ(a.ssrc, b.ssrc);
    EXPECT_EQ(a.cname, "cnameXYZ");
    EXPECT_EQ(a.msid, "quoralin audio");
    EXPECT_EQ(a.candidates, b.candidates);
    EXPECT_TRUE(a.end_of_candidates);
}

// The audio section has no credentials, fingerprint or setup of its own, so the values expected
// for it must come from the lines ahead of the first m= line.
TEST(Sdp, SessionLevelTransportAndLooseFormsAreRead) {
    // LF line ends, session-level credentials, codecs in m= order whatever the rtpmap order,
    // attributes we do not use, and a refused video line.
    const std::string text =
        "v=0\n"
        "o=other 42 7 IN IP4 198.51.100.1\n"
        "s=call\n"
        "t=0 0\n"
        "a=ice-ufrag:Sess\n"
        "a=ice-pwd:sessionpasswordsessionpw\n"
        "a=fingerprint:SHA-256 ab:cd\n"
        "a=setup:passive\n"
        "a=extmap-allow-mixed\n"
        "m=audio 50000 UDP/TLS/RTP/SAVPF 0 96\n"
        "a=rtpmap:96 OPUS/48000/2\n"
        "a=rtpmap:0 PCMU/8000\n"
        "a=fmtp:96 useinbandfec=1\n"
        "a=ssrc:10 cname:first\n"
        "a=ssrc:11 cname:second\n"
        "a=recvonly\n"
        "a=rtcp-mux\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 97\n";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    // The refused video line stays in the list, so the index of a section still matches its place
    // in the text.
    ASSERT_EQ(parsed->media.size(), 2u);
    const MediaSection& audio = parsed->media[0];
    EXPECT_EQ(audio.port, 50000);
    EXPECT_EQ(audio.ice_ufrag, "Sess");
    EXPECT_EQ(audio.ice_pwd, "sessionpasswordsessionpw");
    // The text says "SHA-256"; the algorithm name is lower-cased on reading.
    EXPECT_EQ(audio.fingerprint_algorithm, "sha-256");
    EXPECT_EQ(audio.setup, Setup::passive);
    ASSERT_EQ(audio.codecs.size(), 2u);
    // The m= line lists 0 before 96 although the rtpmap for 96 comes first. In SDP the m= order
    // carries the preference, so it must survive.
    EXPECT_EQ(audio.codecs[0].payload_type, 0);
    EXPECT_EQ(audio.codecs[1].payload_type, 96);
    EXPECT_EQ(audio.codecs[1].fmtp, "useinbandfec=1");
    // Two ssrc lines name 10 and 11. The first supplies both the ssrc and the cname, and the
    // second must replace neither.
    EXPECT_EQ(audio.ssrc, 10u);
    EXPECT_EQ(audio.cname, "first");
    EXPECT_EQ(audio.direction, Direction::recvonly);
    // Comparing addresses shows that first_audio points into the parsed description and not at a
    // copy, so the pointer is good only while that description lives.
    EXPECT_EQ(first_audio(*parsed), &parsed->media[0]);
    EXPECT_EQ(parsed->media[1].port, 0);
}

// Port 0 marks a refused media line. The first section has port 0 and no mid, so reading mid "1"
// proves that the second was chosen.
TEST(Sdp, RefusedAudioLineIsNotTheAudioLine) {
    auto parsed = parse("v=0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n");
    ASSERT_TRUE(parsed);
    ASSERT_NE(first_audio(*parsed), nullptr);
    EXPECT_EQ(first_audio(*parsed)->mid, "1");
}

// What the parsed description holds, in bytes: its strings and its vectors' elements.
std::size_t footprint(const SessionDescription& d) {
    // Counts sizes, not capacities, so spare room in strings and vectors is left out of the sum.
    std::size_t n = sizeof d;
    for (const auto& mid : d.bundle) n += sizeof mid + mid.size();
    for (const auto& m : d.media) {
        n += sizeof m;
        // These string objects already lie within sizeof m, so just their characters are added.
        // The vector elements below lie outside it and add their own sizeof as well.
        for (const auto* s : {&m.media, &m.proto, &m.mid, &m.ice_ufrag, &m.ice_pwd, &m.fingerprint_algorithm,
                              &m.fingerprint, &m.cname, &m.msid})
            n += s->size();
        for (const auto& f : m.formats) n += sizeof f + f.size();
        for (const auto& c : m.candidates) n += sizeof c + c.size();
        for (const auto& c : m.codecs) n += sizeof c + c.name.size() + c.fmtp.size();
    }
    return n;
}

// Repeats `unit` until the text would pass `size`.
std::string fill(std::string text, const std::string& unit, std::size_t size = kMaxSdpBytes) {
    while (text.size() + unit.size() <= size) text += unit;
    // The result holds whole units and may fall short of `size` by up to one byte less than a
    // unit. A text already past `size` comes back unchanged. `unit` must not be empty, or the loop
    // would not end.
    return text;
}

// The m= line names 111 a total of 1001 times and 0 a total of 1000 times. With a codec for each
// mention, the 2000-byte fmtp would be copied 1001 times, about 2 MB from a text of some 8 KB.
TEST(Sdp, RepeatedFormatsAreReadOnce) {
    std::string mline = "m=audio 9 UDP/TLS/RTP/SAVPF 111";
    for (int i = 0; i < 2000; ++i) mline += i % 2 ? " 0" : " 111";
    const std::string text = "v=0\r\n" + mline + "\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + std::string(2000, 'x') +
                             "\r\na=rtpmap:0 PCMU/8000\r\n";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    const MediaSection& audio = parsed->media.at(0);
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "0"}));
    ASSERT_EQ(audio.codecs.size(), 2u);
    EXPECT_EQ(audio.codecs[0].payload_type, 111);
    EXPECT_EQ(audio.codecs[0].fmtp.size(), 2000u);
    EXPECT_EQ(audio.codecs[1].payload_type, 0);
    // Written back, it is no bigger than what was read.
    EXPECT_LT(write(*parsed).size(), text.size());
}

// "96", "096", "0096", ...: the same payload type in `count` spellings.
std::string spellings(unsigned pt, std::size_t count) {
    // Each spelling starts with a space, so the result can be appended straight to an m= line:
    // spellings(96, 2) gives " 96 096".
    std::string out;
    for (std::size_t zeros = 0; zeros < count; ++zeros) out += " " + std::string(zeros, '0') + std::to_string(pt);
    return out;
}

TEST(Sdp, APayloadTypeIsReadOnceHoweverItIsSpelt) {
    // A call signal's size: one codec named in 127 spellings, with long format parameters.
    std::string text = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF" + spellings(96, 127) + " 0\r\n";
    text += "a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=fmtp:96 x=" + std::string(21000, 'x') + "\r\n";
    // Formats that are no numbers, as on a data channel's line, are the same only as written.
    text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel webrtc-datachannel Webrtc-datachannel 5000 05000\r\n";
    // The 127 spellings take 8382 bytes and the fmtp about 21000, which puts the text near 29600.
    // The two checks keep it at that size if the pieces are edited.
    ASSERT_GT(text.size(), 29000u);
    ASSERT_LT(text.size(), 31000u);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    const MediaSection& audio = parsed->media.at(0);
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"96", "0"}));
    ASSERT_EQ(audio.codecs.size(), 2u);
    EXPECT_EQ(audio.codecs[0].payload_type, 96);
    // The 21000 filler characters plus the leading "x=".
    EXPECT_EQ(audio.codecs[0].fmtp.size(), 21002u);
    EXPECT_EQ(audio.codecs[1].payload_type, 0);
    // Numbers are compared by value on this line too, so 05000 falls to 5000, while the two
    // spellings that differ by a capital letter both stay.
    EXPECT_EQ(parsed->media.at(1).formats,
              (std::vector<std::string>{"webrtc-datachannel", "Webrtc-datachannel", "5000"}));
    // The first spelling is the one kept.
    auto zeros_first = parse("v=0\r\nm=audio 9 RTP/AVP 0096 00 96 0 000\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n");
    ASSERT_TRUE(zeros_first);
    // 96 repeats 0096, and 0 and 000 repeat 00. The rtpmap lines for 96 and 0 must still find
    // their formats under the kept spellings.
    EXPECT_EQ(zeros_first->media.at(0).formats, (std::vector<std::string>{"0096", "00"}));
    EXPECT_EQ(zeros_first->media.at(0).codecs.size(), 2u);
    // Written back, it is no bigger than what was read.
    EXPECT_LT(write(*parsed).size(), text.size());
}

// Each case is a text that could grow when parsed, through repetition, inheritance or long values.
// It must either be refused with the given message or stay within the footprint bound.
TEST(Sdp, WhatADescriptionMakesIsBoundedByItsSize) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
    std::string distinct = "m=audio 9 UDP/TLS/RTP/SAVPF";
    // 129 distinct values, 0 to 128, so collapsing repeats cannot bring the line under the cap.
    for (int pt = 0; pt < 129; ++pt) distinct += " " + std::to_string(pt);
    // The password stands at session level, so each of the sixteen sections below would inherit
    // its own copy.
    std::string sixteen_lines = head + "a=ice-pwd:" + std::string(300, 'p') + "\r\n";
    for (int i = 0; i < 16; ++i) sixteen_lines += "m=audio 9 RTP/AVP 0\r\n";
    std::string repeated_mline = "m=audio 9 UDP/TLS/RTP/SAVPF";
    // Room for 1993 repeats of " 111" in 8000 bytes. With the 8000-byte fmtp of its case, one copy
    // for each would come to about 16 MB.
    repeated_mline = fill(repeated_mline, " 111", 8000);
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: read, within the bound
    } cases[] = {
        {"one payload type repeated, with a long fmtp",
         head + repeated_mline + "\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + std::string(8000, 'x') + "\r\n", ""},
        {"one payload type spelt many ways, with a long fmtp",
         head + "m=audio 9 UDP/TLS/RTP/SAVPF" + spellings(111, 128) + "\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " +
             std::string(50000, 'x') + "\r\n",
         ""},
        {"formats past the cap", head + distinct + "\r\n", "too many formats in one media line"},
        {"many rtpmap and fmtp lines", fill(head + audio, "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n"), ""},
        {"a long BUNDLE group", fill(head + "a=group:BUNDLE", " 0", kMaxSdpBytes - 2) + "\r\n", "too many mids in the BUNDLE group"},
        {"a long session-level password inherited by sixteen lines", sixteen_lines, "ice-pwd attribute is too long"},
        {"a long user fragment", head + audio + "a=ice-ufrag:" + std::string(300, 'u') + "\r\n",
         "ice-ufrag attribute is too long"},
        {"a long fingerprint", head + "a=fingerprint:sha-256 " + std::string(300, 'A') + "\r\n" + audio,
         "fingerprint attribute is too long"},
        {"many ssrc lines", fill(head + audio, "a=ssrc:1 cname:abcdefgh\r\n"), ""},
        {"many candidates at the cap", [&] {
             // The port changes with i, so no two candidates are alike and the count really
             // reaches the cap.
             std::string t = head + audio;
             for (std::size_t i = 0; i < kMaxCandidatesPerSection; ++i)
                 t += "a=candidate:1 1 udp 2130706431 192.0.2.1 " + std::to_string(40000 + i) + " typ host\r\n";
             return t;
         }(), ""},
        {"sixteen media lines with many formats", [&] {
             // Reaches both caps at once, the number of sections and the formats in each, and must
             // still be accepted.
             std::string t = head;
             std::string line = "m=audio 9 UDP/TLS/RTP/SAVPF";
             for (std::size_t pt = 0; pt < kMaxFormatsPerSection; ++pt) line += " " + std::to_string(pt);
             for (std::size_t i = 0; i < kMaxMediaSections; ++i) t += line + "\r\n";
             return t;
         }(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the overall size limit out of play, so a refusal below comes from the rule that
        // the case is about.
        ASSERT_LE(c.text.size(), kMaxSdpBytes);
        auto parsed = parse(c.text);
        if (!c.error.empty()) {
            EXPECT_FALSE(parsed);
            if (!parsed) {
                EXPECT_EQ(parsed.error().message(), c.error);
            }
            continue;
        }
        EXPECT_TRUE(parsed) << parsed.error().full();
        if (!parsed) continue;
        // The bound is fixed by the largest text allowed, not by the size of this one.
        EXPECT_LE(footprint(*parsed), 2 * kMaxSdpBytes);
        for (const auto& m : parsed->media) {
            EXPECT_LE(m.formats.size(), kMaxFormatsPerSection);
            EXPECT_LE(m.codecs.size(), m.formats.size());
            std::set<unsigned> payload_types;
            // insert reports false for a payload type already in the set, so two codecs with the
            // same number in one section fail here. The cast makes it print as a number.
            for (const auto& c : m.codecs) EXPECT_TRUE(payload_types.insert(c.payload_type).second) << int(c.payload_type);
        }
    }
}

// One defect in each text, with the message expected for it. 17 media lines and 257 candidates are
// meant to be just too many.
TEST(Sdp, MalformedTextIsRefused) {
    std::string many_lines = "v=0\r\n";
    for (int i = 0; i < 17; ++i) many_lines += "m=audio 9 RTP/AVP 0\r\n";
    std::string many_candidates = "v=0\r\nm=audio 9 RTP/AVP 0\r\n";
    for (int i = 0; i < 257; ++i) many_candidates += "a=candidate:1 1 udp 1 192.0.2.1 1 typ host\r\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "session description is empty"},
        {"v=1\r\n", "session description does not start with v=0"},
        {"s=-\r\nv=0\r\n", "session description does not start with v=0"},
        {"v=0\r\ngarbage\r\n", "malformed session description line 2"},
        {"v=0\r\nX=1\r\n", "malformed session description line 2"},
        {"v=0\r\nm=audio\r\n", "malformed media line"},
        {"v=0\r\nm=audio 70000 RTP/AVP 0\r\n", "malformed media port"},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=setup:both\r\n", "unknown setup attribute \"both\""},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:300 opus/48000\r\n", "malformed rtpmap payload type"},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU\r\n", "malformed rtpmap encoding"},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/x\r\n", "malformed rtpmap clock rate"},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 opus/48000/0\r\n", "malformed rtpmap channel count"},
        {"v=0\r\na=fingerprint:sha-256\r\n", "malformed fingerprint attribute"},
        {"v=0\r\n" + std::string(kMaxSdpBytes, 'a'), "session description is too large"},
        {many_lines, "too many media lines"},
        {many_candidates, "too many candidates in one media line"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        // Ends the test at the first text that is accepted, since there is no error to read then.
        // The cut to 40 characters keeps the huge texts out of the log.
        ASSERT_FALSE(parsed) << c.text.substr(0, 40);
        EXPECT_EQ(parsed.error().message(), c.error) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace quoralin::media::sdp
