/*
 * Checks offers, answers and candidates as SDP text, together with the exact error for each
 * refusal. Apart from the first test, the connections sit on a recording ICE transport, which lets
 * a test preset the candidates to gather and look up afterwards the remote candidates, credentials
 * and role it was given. The usual path is to take a real offer from one connection, edit its
 * text, hand it to a second one and examine the answer or the error. The edits search for exact
 * pieces of the generated offer, so a change in how offers are written shows up here too.
 */
#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "quoralin/media/dtls.hpp"
#include "quoralin/media/sdp.hpp"

namespace quoralin::media::test {
namespace {

using namespace std::chrono_literals;

// One connection with an Opus track, on a loop of its own, so each step must be run on the loop of
// the connection it addresses. The loop is declared first because the transport and the connection
// take its executor, and it is therefore destroyed last.
struct Lone {
    asio::io_context io;
    std::shared_ptr<RecordingIce> ice = std::make_shared<RecordingIce>(io.get_executor());
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();

    Lone() {
        pc = *PeerConnection::create(io.get_executor(), {}, default_engine(), {}, ice);
        EXPECT_TRUE(pc->add_track(opus_track()));
        observe(*pc, seen);
    }
    // Closing needs the loop, which still exists in the destructor body. Each test that uses this
    // type thereby also checks that close succeeds from whatever state it left behind.
    ~Lone() { EXPECT_TRUE(run_task(io, pc->close())); }

    // Creates an offer without setting it as the local description, so it can be called again for
    // another. Once a description is set, create_offer is refused and there would be no result to
    // take the text from.
    std::string offer() {
        return run_task(io, [&]() -> asio::awaitable<std::string> { co_return (co_await pc->create_offer())->sdp; }());
    }
};

// The line end is part of the search, so "a=mid:0" does not match "a=mid:01". The start is not
// pinned: a text that only ends a longer line is found as well.
bool has_line(const std::string& sdp, const std::string& line) { return sdp.find(line + "\r\n") != std::string::npos; }

TEST(Negotiation, OfferCarriesTheAudioLineAndTransport) {
    asio::io_context io;
    PeerPair p(io);
    const std::string offer = run_task(io, [&]() -> asio::awaitable<std::string> {
        co_return (co_await p.a.pc->create_offer())->sdp;
    }());
    // The formats in the m= line stand in order of preference, with Opus first. The actpass value
    // leaves the choice of DTLS role to the answerer; the answer further down is expected to
    // choose active, which makes it the DTLS client.
    for (const char* line : {"v=0", "a=group:BUNDLE 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8", "a=rtpmap:111 opus/48000/2",
                             "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtpmap:9 G722/8000", "a=rtpmap:0 PCMU/8000",
                             "a=rtpmap:8 PCMA/8000", "a=setup:actpass", "a=rtcp-mux", "a=mid:0", "a=sendrecv",
                             "a=msid:quoralin audio"})
        EXPECT_TRUE(has_line(offer, line)) << line;
    auto parsed = *sdp::parse(offer);
    const auto& audio = parsed.media.at(0);
    EXPECT_EQ(audio.fingerprint_algorithm, "sha-256");
    EXPECT_TRUE(normalize_sha256_fingerprint(audio.fingerprint));
    EXPECT_EQ(audio.ice_ufrag.size(), 16u);
    EXPECT_EQ(audio.ice_pwd.size(), 32u);
    EXPECT_EQ(audio.ssrc, p.a.sender->ssrc());

    ASSERT_TRUE(p.negotiate());
    auto answer = *sdp::parse(p.b.pc->local_description()->sdp);
    EXPECT_EQ(answer.media.at(0).setup, sdp::Setup::active);
    EXPECT_EQ(answer.media.at(0).codecs.at(0).payload_type, 111);
    // Each connection presents its own certificate, so equal fingerprints would mean that the
    // answer repeated the offer's.
    EXPECT_NE(answer.media.at(0).fingerprint, audio.fingerprint);
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
}

TEST(Negotiation, AnswerKeepsTheOffersNumbersAndRefusesOtherLines) {
    Lone callee;
    Lone caller;
    std::string offer = caller.offer();
    // A peer that numbers Opus 96, offers something we lack, a video line, and claims the
    // DTLS client's part itself.
    offer.replace(offer.find("111 9 0 8"), 9, "96 100 9");
    // The payload number stands in the m= line, the rtpmap and the fmtp. All three have to change
    // together, or 96 would lose its codec name or its parameters. Each count is the length of the
    // text searched for.
    offer.replace(offer.find("a=rtpmap:111 opus"), 17, "a=rtpmap:96 opus");
    offer.replace(offer.find("a=fmtp:111"), 10, "a=fmtp:96");
    // The extra rtpmap line rides on this replacement and gives format 100 a name, so it is
    // dropped as a codec we lack and not as a number without a meaning.
    offer.replace(offer.find("a=setup:actpass"), 15, "a=setup:active\r\na=rtpmap:100 iLBC/8000");
    offer += "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\na=rtpmap:97 VP8/90000\r\n";
    // A refusal comes back as its error text in place of an SDP, so the parse that follows fails
    // and prints the reason.
    const std::string answer = run_task(callee.io, [&]() -> asio::awaitable<std::string> {
        auto ok = co_await callee.pc->set_remote_description(*SessionDescription::offer(offer));
        if (!ok) co_return ok.error().full();
        co_return (co_await callee.pc->create_answer())->sdp;
    }());
    auto parsed = sdp::parse(answer);
    ASSERT_TRUE(parsed) << answer;
    ASSERT_EQ(parsed->media.size(), 2u);
    const auto& audio = parsed->media[0];
    // Formats keep the offer's order and numbers: 100 is dropped because we have no such codec,
    // and 0 and 8 are absent because this offer no longer lists them.
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"96", "9"}));
    EXPECT_EQ(audio.codecs.at(0).name, "opus");
    EXPECT_EQ(audio.codecs.at(0).fmtp, "minptime=10;useinbandfec=1");
    // The offerer claimed the active part, which leaves passive for the answer.
    EXPECT_EQ(audio.setup, sdp::Setup::passive);
    EXPECT_EQ(audio.mid, "0");
    EXPECT_EQ(parsed->media[1].media, "video");
    // Port 0 refuses the line. It still keeps its place and its mid, since an answer has to match
    // the offer line by line, but it stays out of the bundle.
    EXPECT_EQ(parsed->media[1].port, 0);
    EXPECT_EQ(parsed->media[1].mid, "1");
    EXPECT_EQ(parsed->bundle, std::vector<std::string>{"0"});
}

// The offer with its m= line formats replaced by `repeats` is answered with Opus once.
void expect_answered_once(const std::string& repeats) {
    Lone callee;
    Lone caller;
    std::string offer = caller.offer();
    // The text replaced includes the leading space, so the repeats have to begin with one.
    offer.replace(offer.find(" 111 9 0 8"), 10, repeats);
    // Adds about 12000 characters to the Opus parameters. With some 16000 of repeated formats the
    // offer stays under the limit checked next, while an answer that echoed either part would
    // break the 4096 limit at the end.
    offer.replace(offer.find("minptime=10"), 11, "minptime=10;x=" + std::string(12000, 'x'));
    ASSERT_LT(offer.size(), 30000u);
    const std::string answer = run_task(callee.io, [&]() -> asio::awaitable<std::string> {
        auto ok = co_await callee.pc->set_remote_description(*SessionDescription::offer(offer));
        if (!ok) co_return ok.error().full();
        auto made = co_await callee.pc->create_answer();
        if (!made) co_return made.error().full();
        // The answer must also be accepted as the local description, not merely be created.
        if (auto set = co_await callee.pc->set_local_description(*made); !set) co_return set.error().full();
        co_return made->sdp;
    }());
    auto parsed = sdp::parse(answer);
    ASSERT_TRUE(parsed) << answer.substr(0, 200);
    const auto& audio = parsed->media.at(0);
    EXPECT_EQ(audio.formats, std::vector<std::string>{"111"});
    ASSERT_EQ(audio.codecs.size(), 1u);
    EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
    EXPECT_LT(answer.size(), 4096u);
}

TEST(Negotiation, OfferThatRepeatsAFormatIsAnsweredOnce) {
    // Within a call signal's size: Opus named thousands of times, written the same or in 128
    // spellings of its number, with long format parameters.
    for (bool spelt : {false, true}) {
        SCOPED_TRACE(spelt ? "111, 0111, 00111, ..." : "111 each time");
        std::string repeats;
        // Without spellings each turn adds " 111", four characters, so 4000 turns fill the line.
        // With them, turn 0 gives 111, turn 1 gives 0111, turn 127 has 127 leading zeros, and turn
        // 128 starts over with 111.
        for (std::size_t i = 0; repeats.size() < 16000; ++i) repeats += " " + std::string(spelt ? i % 128 : 0, '0') + "111";
        expect_answered_once(repeats);
    }
}

TEST(Negotiation, RemoteDescriptionsWeCannotUseAreRefused) {
    // Each case swaps the first occurrence of one text for another, leaving a single fault. The
    // password case puts a short one in front and turns the real one into an unknown attribute,
    // "a=x:". The last case drops the channel count, and Opus without its two channels does not
    // count as Opus.
    const struct {
        std::string from, to;
        const char* error;
    } cases[] = {
        {"m=audio 9", "m=video 9", "remote description has no audio line"},
        {"UDP/TLS/RTP/SAVPF", "RTP/AVP", "remote audio line is not DTLS-SRTP"},
        {"a=ice-ufrag:", "a=x-ufrag:", "remote description has no valid ICE username fragment"},
        {"a=ice-pwd:", "a=ice-pwd:short\r\na=x:", "remote description has no valid ICE password"},
        {"a=fingerprint:sha-256", "a=fingerprint:sha-1", "remote description has no SHA-256 fingerprint"},
        {"a=fingerprint:sha-256 ", "a=fingerprint:sha-256 ZZ", "fingerprint is not a SHA-256 digest"},
        {"a=rtcp-mux", "a=rtcp-rsize", "remote audio line does not multiplex RTCP"},
        {"opus/48000/2", "opus/48000", "remote audio line offers no Opus"},
    };
    for (const auto& c : cases) {
        Lone caller;
        Lone callee;
        std::string offer = caller.offer();
        offer.replace(offer.find(c.from), c.from.size(), c.to);
        // The edited text still parses as an offer, so the refusal comes from
        // set_remote_description and its own checks.
        auto ok = run_task(callee.io, callee.pc->set_remote_description(*SessionDescription::offer(offer)));
        ASSERT_FALSE(ok) << c.error;
        EXPECT_EQ(ok.error().message(), c.error);
        // A refused offer leaves the connection as it was: a good one is still taken.
        EXPECT_TRUE(run_task(callee.io, callee.pc->set_remote_description(*SessionDescription::offer(caller.offer()))));
    }
}

TEST(Negotiation, StepsOutOfOrderAreRefused) {
    Lone a;
    Lone b;
    auto offer = *SessionDescription::offer(a.offer());
    // Nothing has been set on this side yet, so an answer, local or remote, and a candidate each
    // lack what they refer to. The refusals must leave no trace, as the same connection takes its
    // offer right afterwards.
    EXPECT_EQ(run_task(a.io, a.pc->create_answer()).error().message(), "there is no remote offer to answer");
    EXPECT_EQ(run_task(a.io, a.pc->set_local_description(SessionDescription{SdpType::answer, offer.sdp})).error().message(),
              "there is no remote offer to answer");
    EXPECT_EQ(run_task(a.io, a.pc->set_remote_description(SessionDescription{SdpType::answer, offer.sdp})).error().message(),
              "there is no local offer for this answer");
    EXPECT_EQ(run_task(a.io, a.pc->add_ice_candidate({"candidate:1 1 udp 1 192.0.2.1 1 typ host"})).error().message(),
              "remote description is not set");
    ASSERT_TRUE(run_task(a.io, a.pc->set_local_description(offer)));
    // A connection negotiates once. With a description set, further offers are refused on the
    // caller's side here and on the answerer's side below, whether made locally or received.
    EXPECT_EQ(run_task(a.io, a.pc->create_offer()).error().message(), "renegotiation is not supported");

    ASSERT_TRUE(run_task(b.io, b.pc->set_remote_description(offer)));
    auto answer = run_task(b.io, b.pc->create_answer());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(run_task(b.io, b.pc->set_local_description(*answer)));
    EXPECT_EQ(run_task(b.io, b.pc->set_remote_description(offer)).error().message(), "renegotiation is not supported");
    EXPECT_EQ(run_task(b.io, b.pc->create_offer()).error().message(), "renegotiation is not supported");
    // An answer that leaves the DTLS role open is no answer.
    std::string open_role = answer->sdp;
    open_role.replace(open_role.find("a=setup:active"), 14, "a=setup:actpass");
    EXPECT_EQ(run_task(a.io, a.pc->set_remote_description(*SessionDescription::answer(open_role))).error().message(),
              "remote answer did not choose a DTLS role");
    // A description put together in place has not passed through the parsing factory, so
    // unreadable text has to be refused at this point as well. The next line shows the factory
    // refusing by itself.
    EXPECT_FALSE(run_task(a.io, a.pc->set_remote_description(SessionDescription{SdpType::answer, "v=1"})));
    EXPECT_FALSE(SessionDescription::offer("not sdp"));
}

TEST(Negotiation, CandidatesTravelBothWays) {
    Lone a;
    a.ice->to_gather = {"1 1 udp 2130706431 192.0.2.1 40000 typ host", "2 1 udp 1694498815 198.51.100.7 40001 typ srflx raddr 192.0.2.1 rport 40000"};
    Lone b;
    std::string offer = a.offer();
    EXPECT_EQ(offer.find("a=candidate"), std::string::npos);  // gathering starts with the local description
    ASSERT_TRUE(run_task(a.io, a.pc->set_local_description(*SessionDescription::offer(offer))));
    // Three entries: the two candidates and the empty one that marks the end.
    ASSERT_TRUE(run_until(a.io, [&] { return a.seen->candidates.size() == 3; }));
    const auto first = a.seen->candidates[0]->to_init();
    EXPECT_EQ(first.candidate, "candidate:1 1 udp 2130706431 192.0.2.1 40000 typ host");
    EXPECT_EQ(first.sdp_mid, "0");
    EXPECT_EQ(first.sdp_mline_index, 0);
    EXPECT_FALSE(a.seen->candidates[2].has_value());  // the end of gathering

    // Written later, the description carries what was gathered.
    const std::string with_candidates = a.pc->local_description()->sdp;
    EXPECT_TRUE(has_line(with_candidates, "a=candidate:" + a.ice->to_gather[1]));
    EXPECT_TRUE(has_line(with_candidates, "a=end-of-candidates"));

    std::string remote = with_candidates;
    // Puts a malformed candidate where the end marker stood; both good candidates remain ahead of
    // it.
    remote.replace(remote.find("a=end-of-candidates"), 19, "a=candidate:bad one");
    ASSERT_TRUE(run_task(b.io, b.pc->set_remote_description(*SessionDescription::offer(remote))));
    EXPECT_EQ(b.ice->remote_candidates, a.ice->to_gather);  // the unreadable one is passed over

    // The last column is the running total of remote candidates after the row, starting from the
    // two in the offer. The "candidate:" prefix, the mid and the index may all be missing. An
    // empty candidate is accepted as the end of candidates and adds nothing. An unknown mid is
    // refused even though index 0 exists, and an unreadable candidate is refused here, whereas
    // inside a description it is passed over.
    const struct {
        IceCandidateInit init;
        bool ok;
        std::size_t added;
    } trickled[] = {
        {{"candidate:3 1 udp 1 192.0.2.9 9 typ host", "0", 0, std::nullopt}, true, 3},
        {{"4 1 udp 1 192.0.2.9 10 typ host", std::nullopt, std::nullopt, std::nullopt}, true, 4},
        {{"candidate:", "0", 0, std::nullopt}, true, 4},
        {{"", std::nullopt, std::nullopt, std::nullopt}, true, 4},
        {{"candidate:5 1 udp 1 192.0.2.9 11 typ host", "7", 0, std::nullopt}, false, 4},
        {{"candidate:bad", "0", 0, std::nullopt}, false, 4},
    };
    for (const auto& t : trickled) {
        EXPECT_EQ(bool(run_task(b.io, b.pc->add_ice_candidate(t.init))), t.ok) << t.init.candidate;
        EXPECT_EQ(b.ice->remote_candidates.size(), t.added) << t.init.candidate;
    }
    // The transport receives the candidate with its prefix removed.
    EXPECT_EQ(b.ice->remote_candidates[2], "3 1 udp 1 192.0.2.9 9 typ host");

    // The caller checks in the controlling role with the callee's credentials.
    auto answer = run_task(b.io, b.pc->create_answer());
    ASSERT_TRUE(run_task(b.io, b.pc->set_local_description(*answer)));
    ASSERT_TRUE(run_task(a.io, a.pc->set_remote_description(*SessionDescription::answer(answer->sdp))));
    // The checks start once a side has both descriptions. The two connections have separate loops,
    // so each wait has to drive its own.
    ASSERT_TRUE(run_until(a.io, [&] { return a.ice->started_as.has_value(); }));
    ASSERT_TRUE(run_until(b.io, [&] { return b.ice->started_as.has_value(); }));
    EXPECT_EQ(a.ice->started_as, IceRole::controlling);
    EXPECT_EQ(b.ice->started_as, IceRole::controlled);
    // These credentials reached the caller only through the text of the answer.
    EXPECT_EQ(a.ice->remote.ufrag, "localUfragLocalU");
}

TEST(Negotiation, TracksAndCodecsAreChecked) {
    Lone a;
    EXPECT_FALSE(a.pc->add_track(opus_track()));  // one audio track
    asio::io_context io;
    auto pc = *PeerConnection::create(io.get_executor(), {}, default_engine(), {}, std::make_shared<RecordingIce>(io.get_executor()));
    auto video = std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{"video/VP8", 90000, 0, "", {}}, "v", "s");
    // A refused video track takes up no place: the audio track added next is still accepted.
    EXPECT_FALSE(pc->add_track(video));
    auto track = opus_track();
    ASSERT_TRUE(pc->add_track(track));
    auto second = *PeerConnection::create(io.get_executor(), {}, default_engine(), {}, std::make_shared<RecordingIce>(io.get_executor()));
    EXPECT_EQ(second->add_track(track).error().message(), "the track belongs to another connection");
    // An engine with no codecs registered cannot make a connection.
    EXPECT_FALSE(PeerConnection::create(io.get_executor(), {}, MediaEngine{}, {}, std::make_shared<RecordingIce>(io.get_executor())));
    MediaEngine engine;
    ASSERT_TRUE(engine.register_default_codecs());
    EXPECT_EQ(engine.audio_codecs().size(), 4u);
    // Opus and number 111 are already registered by the defaults. The video codec is refused
    // although its number, 96, is free.
    EXPECT_FALSE(engine.register_codec({{"audio/opus", 48000, 2, "", {}}, 111}));
    EXPECT_FALSE(engine.register_codec({{"video/VP8", 90000, 0, "", {}}, 96}));
    // These connections are not wrapped in a Lone, so they are closed by hand while their loop
    // still exists.
    EXPECT_TRUE(run_task(io, pc->close()));
    EXPECT_TRUE(run_task(io, second->close()));
}

}  // namespace
}  // namespace quoralin::media::test
