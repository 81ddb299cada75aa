// The peer connection's public face and its offer/answer negotiation.
#include "quoralin/media/peer_connection.hpp"

#include <algorithm>
#include <cctype>

#include "core.hpp"
#include "random.hpp"

namespace quoralin::media {

using detail::PeerCore;
using detail::Signaling;
namespace asio = boost::asio;

namespace {

// Prefix that register_codec demands of a codec's MIME type; video and other kinds are refused
// there.
constexpr std::string_view kAudioMime = "audio/";

// Case folding for codec names and MIME types. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char can hold.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The part after the slash, which is the name SDP uses: "audio/opus" gives "opus". A type without
// a slash comes back whole.
std::string mime_subtype(const RtpCodecCapability& c) {
    std::string_view mime = c.mime_type;
    return std::string(mime.substr(mime.find('/') == std::string_view::npos ? 0 : mime.find('/') + 1));
}

// A missing channel count means mono, so 0 and 1 must compare as equal and be written alike.
std::uint16_t channel_count(std::uint16_t channels) { return channels == 0 ? 1 : channels; }

// Matches on name without regard to case, clock rate and channel count. Payload types are left out
// because each side may number the same codec differently; format parameters are not compared
// either.
bool same_codec(const RtpCodecCapability& ours, const sdp::Codec& theirs) {
    return lower(mime_subtype(ours)) == lower(theirs.name) && ours.clock_rate == theirs.clock_rate &&
           channel_count(ours.channels) == channel_count(theirs.channels);
}

// Keeps our own payload type, which suits an offer; create_answer overwrites it with the number
// the offer used.
sdp::Codec to_sdp(const RtpCodecParameters& c) {
    return sdp::Codec{c.payload_type, mime_subtype(c.capability), c.capability.clock_rate,
                      channel_count(c.capability.channels), c.capability.sdp_fmtp_line};
}

// True for an empty string as well, so callers check the length separately.
bool ice_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

// The checks every remote description passes before anything of it is used.
Result<const sdp::MediaSection*> check_remote(const sdp::SessionDescription& d, SdpType type) {
    // The returned pointer leads into `d`, so it is valid only as long as that description keeps
    // its media sections.
    const sdp::MediaSection* audio = sdp::first_audio(d);
    if (!audio) return fail("remote description has no audio line");
    // A substring search, so the feedback profile "UDP/TLS/RTP/SAVPF" passes as well as plain
    // "UDP/TLS/RTP/SAVP".
    if (audio->proto.find("UDP/TLS/RTP/SAVP") == std::string::npos) return fail("remote audio line is not DTLS-SRTP");
    // ICE bounds the fragment to 4 to 256 characters and the password below to 22 to 256, both
    // from the same alphabet.
    if (audio->ice_ufrag.size() < 4 || audio->ice_ufrag.size() > 256 || !ice_chars(audio->ice_ufrag))
        return fail("remote description has no valid ICE username fragment");
    if (audio->ice_pwd.size() < 22 || audio->ice_pwd.size() > 256 || !ice_chars(audio->ice_pwd))
        return fail("remote description has no valid ICE password");
    if (audio->fingerprint_algorithm != "sha-256") return fail("remote description has no SHA-256 fingerprint");
    // Normalizing serves as a format check here; the normalized text is dropped and the section
    // keeps the fingerprint as it was sent.
    if (auto fp = normalize_sha256_fingerprint(audio->fingerprint); !fp) return fail(fp.error());
    // RTP and RTCP have to share one transport, so a peer that wants a separate RTCP port is
    // turned down.
    if (!audio->rtcp_mux) return fail("remote audio line does not multiplex RTCP");
    // "actpass" leaves the choice to the other side, which makes sense in an offer. An answer that
    // says it would leave neither side knowing who starts the DTLS handshake.
    if (type == SdpType::answer && audio->setup == sdp::Setup::actpass) return fail("remote answer did not choose a DTLS role");
    // The channel count is compared as it stands, without channel_count's reading of 0 as mono,
    // since Opus is written in SDP as opus/48000/2.
    const bool has_opus = std::any_of(audio->codecs.begin(), audio->codecs.end(), [](const sdp::Codec& c) {
        return lower(c.name) == "opus" && c.clock_rate == 48000 && c.channels == 2;
    });
    if (!has_opus) return fail("remote audio line offers no Opus");
    return audio;
}

// Candidates arrive with or without the prefix and leave without it. A bare "candidate:" becomes
// empty, which add_candidate takes as the end of the peer's candidates.
std::string strip_candidate_prefix(std::string_view text) {
    constexpr std::string_view prefix = "candidate:";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
}

}  // namespace

std::string_view to_string(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::new_: return "new";
        case PeerConnectionState::connecting: return "connecting";
        case PeerConnectionState::connected: return "connected";
        case PeerConnectionState::disconnected: return "disconnected";
        case PeerConnectionState::failed: return "failed";
        case PeerConnectionState::closed: return "closed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new state is left out.
    return "new";
}

// The parse only validates: its result is dropped and the text is stored unchanged. set_local and
// set_remote parse it again when the description is applied.
Result<SessionDescription> SessionDescription::offer(std::string text) {
    if (auto parsed = sdp::parse(text); !parsed) return fail(parsed.error());
    return SessionDescription{SdpType::offer, std::move(text)};
}

Result<SessionDescription> SessionDescription::answer(std::string text) {
    if (auto parsed = sdp::parse(text); !parsed) return fail(parsed.error());
    return SessionDescription{SdpType::answer, std::move(text)};
}

// Puts back the "candidate:" prefix that the stored attribute lacks; strip_candidate_prefix takes
// it off again on the receiving side.
IceCandidateInit IceCandidate::to_init() const {
    return IceCandidateInit{"candidate:" + attribute, sdp_mid, sdp_mline_index, std::nullopt};
}

// Registration order matters, as create_offer lists codecs in that order and SDP reads it as
// preference: Opus comes first.
Status MediaEngine::register_default_codecs() {
    const RtpCodecParameters defaults[] = {
        {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
        {{"audio/G722", 8000, 1, "", {}}, 9},
        {{"audio/PCMU", 8000, 1, "", {}}, 0},
        {{"audio/PCMA", 8000, 1, "", {}}, 8},
    };
    // Stops at the first refusal and keeps what was registered before it. A second call therefore
    // fails at once, because payload type 111 is already taken.
    for (const auto& c : defaults)
        if (auto ok = register_codec(c); !ok) return ok;
    return {};
}

// Checks everything before touching the list, so a refused codec leaves the engine unchanged.
Status MediaEngine::register_codec(RtpCodecParameters codec) {
    // The RTP header has seven bits for the payload type, so 127 is the highest value that can be
    // sent.
    if (codec.payload_type > 127) return fail("payload type out of range");
    if (!std::string_view(codec.capability.mime_type).starts_with(kAudioMime)) return fail("only audio codecs are supported");
    // Payload types must be unique, because in an offer the number is what tells the codecs apart.
    // The same codec under two different numbers is accepted.
    for (const auto& c : codecs_)
        if (c.payload_type == codec.payload_type)
            return fail("payload type " + std::to_string(codec.payload_type) + " is already registered");
    codecs_.push_back(std::move(codec));
    return {};
}

// Switches on both kinds of RTCP report; the engine argument has no influence. new_peer_connection
// hands these settings to each connection it makes.
Status InterceptorRegistry::register_default_interceptors(const MediaEngine&) {
    reports_.sender_reports = true;
    reports_.receiver_reports = true;
    return {};
}

Api::Api(MediaEngine engine, InterceptorRegistry interceptors, IceTransportFactory ice_factory)
    : engine_(std::move(engine)), interceptors_(std::move(interceptors)), ice_factory_(std::move(ice_factory)) {}

// Makes the ICE transport first and passes it to PeerConnection::create with the engine and report
// settings. Being const, it can be called repeatedly, and a failure of the factory is returned as
// this call's error.
Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(asio::any_io_executor executor,
                                                                Configuration configuration) const {
    if (!ice_factory_) return fail("no ICE transport to create the peer connection on");
    // The executor and configuration are still needed here, so they are moved only in the final
    // call.
    auto ice = ice_factory_(executor, configuration.ice_servers);
    if (!ice) return fail(ice.error());
    return PeerConnection::create(std::move(executor), std::move(configuration), engine_, interceptors_.reports(),
                                  std::move(*ice));
}

PeerConnection::PeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
PeerConnection::~PeerConnection() = default;

// Builds the shared core, with a freshly generated DTLS certificate for each connection, and wires
// ICE state changes into it. No negotiation starts here; that waits for the first description.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor, Configuration configuration,
                                                               MediaEngine engine, ReportSettings reports,
                                                               std::shared_ptr<IceTransport> ice) {
    if (!ice) return fail("no ICE transport to create the peer connection on");
    // With no codecs there would be nothing to put on the audio line of an offer or to match in an
    // answer.
    if (engine.audio_codecs().empty()) return fail("the media engine has no codecs");
    auto certificate = DtlsCertificate::generate();
    if (!certificate) return fail(certificate.error());
    // `ice` is copied rather than moved, since the handler is attached to it just below.
    auto core = std::make_shared<PeerCore>(executor, std::move(configuration), std::move(engine), reports, ice,
                                           std::move(*certificate));
    // The core owns the transport and the transport holds this handler, so a strong reference
    // would make a cycle that keeps both alive. Once the core is gone the handler does nothing.
    std::weak_ptr<PeerCore> weak = core;
    ice->on_state_change([weak](IceConnectionState s) {
        if (auto c = weak.lock()) {
            c->ice_state = s;
            c->update_state();
        }
    });
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

// Binds the single audio track a connection can send. The checks come before any change, so a
// refused track stays unbound and can be added elsewhere.
Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample> track) {
    if (!track) return fail("no track to add");
    if (core_->closed) return fail("peer connection is closed");
    if (core_->sender) return fail("the connection already has its audio track");
    if (track->bound_) return fail("the track belongs to another connection");
    // The descriptions announce the sender's SSRC and stream id when they are created, and there
    // is no renegotiation to announce a later track.
    if (core_->local) return fail("tracks are added before the first description");
    // Compares MIME type without case and clock rate; the channel count is not considered here.
    const bool known = std::any_of(core_->engine.audio_codecs().begin(), core_->engine.audio_codecs().end(),
                                   [&](const RtpCodecParameters& c) {
                                       return lower(c.capability.mime_type) == lower(track->codec().mime_type) &&
                                              c.capability.clock_rate == track->codec().clock_rate;
                                   });
    if (!known) return fail("the track's codec is not registered");
    // The SSRC drawn here is the one create_offer and create_answer write into the description, so
    // it must stay fixed from now on.
    auto state = std::make_shared<detail::SenderState>(core_->executor, track, random_u32());
    state->core = core_;
    core_->sender = state;
    // Links the track to its sender state, and `bound_` below is what makes another add_track
    // refuse it.
    track->sender_ = state;
    track->bound_ = true;
    return std::make_shared<RtpSender>(std::move(state));
}

// These calls forward to coroutines of the core, which run on a plain `this`. The caller keeps the
// connection alive until the returned awaitable has finished.
asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() { return core_->create_offer(); }
asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() { return core_->create_answer(); }
asio::awaitable<Status> PeerConnection::set_local_description(SessionDescription d) { return core_->set_local(std::move(d)); }
asio::awaitable<Status> PeerConnection::set_remote_description(SessionDescription d) { return core_->set_remote(std::move(d)); }
asio::awaitable<Status> PeerConnection::add_ice_candidate(IceCandidateInit c) { return core_->add_candidate(std::move(c)); }
asio::awaitable<Status> PeerConnection::close() { return core_->close(); }

// The handlers live in the core's dispatchers, not in this object. Events reach them through post,
// as the candidate sink in set_local does.
void PeerConnection::on_ice_candidate(IceCandidateHandler handler) { core_->candidate_events->set_handler(std::move(handler)); }
void PeerConnection::on_peer_connection_state_change(StateHandler handler) {
    core_->state_events->set_handler(std::move(handler));
}
void PeerConnection::on_track(TrackHandler handler) { core_->track_events->set_handler(std::move(handler)); }

PeerConnectionState PeerConnection::connection_state() const { return core_->state; }
// Rendered anew at each call so that it includes the candidates found so far, while the remote
// description is returned exactly as it was given.
std::optional<SessionDescription> PeerConnection::local_description() const { return core_->local_description(); }
std::optional<SessionDescription> PeerConnection::remote_description() const { return core_->remote_text; }
std::string PeerConnection::failure() const { return core_->failure; }

namespace detail {

// `ex` is copied throughout because the dispatchers and timers all need it. The session id fills
// at most 63 bits: the first random value is shifted to bits 31 to 62 and the second covers bits 0
// to 31, so it also fits a signed 64-bit field.
PeerCore::PeerCore(asio::any_io_executor ex, Configuration config, MediaEngine eng, ReportSettings rep,
                   std::shared_ptr<IceTransport> ice_transport, std::shared_ptr<const DtlsCertificate> cert)
    : executor(ex), configuration(std::move(config)), engine(std::move(eng)), reports(rep), ice(std::move(ice_transport)),
      certificate(std::move(cert)),
      candidate_events(std::make_shared<EventDispatcher<std::optional<IceCandidate>>>(ex)),
      state_events(std::make_shared<EventDispatcher<PeerConnectionState>>(ex)),
      track_events(std::make_shared<EventDispatcher<std::shared_ptr<RemoteTrack>>>(ex)),
      session_id((static_cast<std::uint64_t>(random_u32()) << 31) ^ random_u32()), cname(random_letters(16)),
      dtls_timer(ex), report_timer(ex), receiver_ssrc(random_u32()) {}

// Only builds the text: signaling state and `local` stay untouched until set_local. Before that,
// calling it again yields another offer with the same session id and a higher version.
asio::awaitable<Result<SessionDescription>> PeerCore::create_offer() {
    if (closed) co_return fail("peer connection is closed");
    if (signaling != Signaling::stable || remote) co_return fail("renegotiation is not supported");
    auto credentials = co_await ice->local_credentials();
    if (!credentials) co_return fail(credentials.error());
    // Checked again because close() may have run while the credentials were awaited.
    if (closed) co_return fail("peer connection is closed");

    sdp::MediaSection audio;
    audio.media = "audio";
    // The one media line has the fixed id "0"; the candidate sink in set_local falls back on the
    // same value.
    audio.mid = "0";
    for (const auto& c : engine.audio_codecs()) {
        audio.formats.push_back(std::to_string(c.payload_type));
        audio.codecs.push_back(to_sdp(c));
    }
    // Without a track we still offer to receive, so the line is recvonly rather than inactive.
    audio.direction = sender ? sdp::Direction::sendrecv : sdp::Direction::recvonly;
    audio.rtcp_mux = true;
    audio.ice_ufrag = credentials->ufrag;
    audio.ice_pwd = credentials->pwd;
    audio.fingerprint_algorithm = "sha-256";
    audio.fingerprint = certificate->fingerprint();
    // The offerer is ready for either DTLS role and the answer picks one; check_remote refuses an
    // answer that does not.
    audio.setup = sdp::Setup::actpass;
    if (sender) {
        audio.ssrc = sender->ssrc;
        audio.cname = cname;
        audio.msid = sender->track->stream_id() + " " + sender->track->id();
    }
    // Just the candidates known at this moment. Later ones go out through candidate_events, and
    // the end mark is written only if gathering has already finished.
    audio.candidates = ice->local_candidates();
    audio.end_of_candidates = gathering_done;

    sdp::SessionDescription d;
    d.session_id = session_id;
    // Post-increment, so two descriptions from one connection do not share a version, even if the
    // first was never applied.
    d.session_version = session_version++;
    d.bundle = {audio.mid};
    d.media.push_back(std::move(audio));
    co_return SessionDescription{SdpType::offer, sdp::write(d)};
}

// Walks the offer's media lines in order and writes one line for each. The first audio line is
// accepted and the others are refused. Like create_offer it changes no signaling state; set_local
// does that.
asio::awaitable<Result<SessionDescription>> PeerCore::create_answer() {
    if (closed) co_return fail("peer connection is closed");
    if (signaling != Signaling::have_remote_offer || !remote) co_return fail("there is no remote offer to answer");
    auto credentials = co_await ice->local_credentials();
    if (!credentials) co_return fail(credentials.error());
    if (closed) co_return fail("peer connection is closed");

    // Fetched after the co_await, so the pointer is not held across a suspension in which `remote`
    // could change.
    const sdp::MediaSection* theirs = sdp::first_audio(*remote);
    sdp::SessionDescription d;
    d.session_id = session_id;
    d.session_version = session_version++;
    for (const auto& section : remote->media) {
        // Compared by address, not by media type, so a second audio line is refused too.
        if (&section != theirs) {
            // Every other line is refused, in place, as the answer must keep the lines.
            sdp::MediaSection refused;
            refused.media = section.media;
            // Port 0 is how SDP marks a refused line.
            refused.port = 0;
            refused.proto = section.proto;
            // An m-line needs at least one format, so "0" fills in when the offer listed none.
            refused.formats = section.formats.empty() ? std::vector<std::string>{"0"} : section.formats;
            refused.mid = section.mid;
            d.media.push_back(std::move(refused));
            continue;
        }
        sdp::MediaSection audio;
        audio.media = "audio";
        audio.mid = section.mid;
        audio.proto = section.proto;
        // Keeps the offer's order and uses its payload numbers: if Opus is 96 there and 111 in our
        // engine, the answer says 96. The format parameters remain ours. The break stops an
        // offered codec from being listed twice when it matches two of our entries.
        for (const auto& offered : section.codecs) {
            for (const auto& ours : engine.audio_codecs()) {
                if (!same_codec(ours.capability, offered)) continue;
                sdp::Codec c = to_sdp(ours);
                c.payload_type = offered.payload_type;  // answer in the offer's numbers
                c.name = offered.name;
                audio.formats.push_back(std::to_string(c.payload_type));
                audio.codecs.push_back(std::move(c));
                break;
            }
        }
        const bool sending = sender != nullptr;
        // The offer's direction is seen from the peer's side, so it is mirrored: its sendonly is
        // our recvonly, even when we have a track. Sending needs both a track and a peer willing
        // to receive.
        switch (section.direction) {
            case sdp::Direction::sendrecv: audio.direction = sending ? sdp::Direction::sendrecv : sdp::Direction::recvonly; break;
            case sdp::Direction::recvonly: audio.direction = sending ? sdp::Direction::sendonly : sdp::Direction::inactive; break;
            case sdp::Direction::sendonly: audio.direction = sdp::Direction::recvonly; break;
            case sdp::Direction::inactive: audio.direction = sdp::Direction::inactive; break;
        }
        audio.rtcp_mux = true;
        audio.ice_ufrag = credentials->ufrag;
        audio.ice_pwd = credentials->pwd;
        audio.fingerprint_algorithm = "sha-256";
        audio.fingerprint = certificate->fingerprint();
        // We take the client's part unless the offer claimed it.
        audio.setup = section.setup == sdp::Setup::active ? sdp::Setup::passive : sdp::Setup::active;
        if (sender) {
            audio.ssrc = sender->ssrc;
            audio.cname = cname;
            audio.msid = sender->track->stream_id() + " " + sender->track->id();
        }
        audio.candidates = ice->local_candidates();
        audio.end_of_candidates = gathering_done;
        // The accepted line is grouped only if the offer grouped it. Refused lines stay out of the
        // bundle.
        if (std::find(remote->bundle.begin(), remote->bundle.end(), section.mid) != remote->bundle.end())
            d.bundle = {section.mid};
        d.media.push_back(std::move(audio));
    }
    co_return SessionDescription{SdpType::answer, sdp::write(d)};
}

// Applies a local description in three steps: check it and advance the signaling state, store it,
// then start gathering if that has not happened yet. The state moves before the first co_await, so
// an overlapping call sees it and is refused.
asio::awaitable<Status> PeerCore::set_local(SessionDescription description) {
    if (closed) co_return fail("peer connection is closed");
    auto parsed = sdp::parse(description.sdp);
    if (!parsed) co_return fail(parsed.error());
    if (!sdp::first_audio(*parsed)) co_return fail("local description has no audio line");
    if (description.type == SdpType::offer) {
        if (signaling != Signaling::stable || remote) co_return fail("renegotiation is not supported");
        signaling = Signaling::have_local_offer;
        offerer = true;
    } else {
        if (signaling != Signaling::have_remote_offer) co_return fail("there is no remote offer to answer");
        signaling = Signaling::stable;
    }
    // Stored before gathering starts, because the sink below reads `local` to label candidates
    // with the media id.
    local = std::move(*parsed);
    local_text = std::move(description);
    // Gathering is requested at most once per connection, and the flag is set before suspending
    // for the same reason.
    if (!gathering_started) {
        gathering_started = true;
        // The transport holds the sink, and the core holds the transport, so the sink must not own
        // the core.
        std::weak_ptr<PeerCore> weak = weak_from_this();
        // Named, not built inside the co_await: GCC 12 destroys capturing temporaries there twice.
        IceTransport::CandidateSink sink = [weak](std::optional<std::string> candidate) {
            auto core = weak.lock();
            if (!core || core->closed) return;
            // An empty optional means gathering has ended. The flag puts the end mark into
            // descriptions written from then on, and the handler is told by the same empty value.
            if (!candidate) {
                core->gathering_done = true;
                core->candidate_events->post(std::nullopt);
                return;
            }
            const sdp::MediaSection* audio = core->local ? sdp::first_audio(*core->local) : nullptr;
            core->candidate_events->post(IceCandidate{std::move(*candidate), audio ? audio->mid : std::string("0"), 0});
        };
        auto gathered = co_await ice->gather(std::move(sink));
        if (!gathered) co_return fail(gathered.error());
    }
    // An answer completes the exchange here, as the remote offer is already in place. After an
    // offer it is normally set_remote that starts the transports, once the answer comes.
    if (signaling == Signaling::stable) start_transports();
    co_return Status{};
}

asio::awaitable<Status> PeerCore::set_remote(SessionDescription description) {
    if (closed) co_return fail("peer connection is closed");
    auto parsed = sdp::parse(description.sdp);
    if (!parsed) co_return fail(parsed.error());
    if (description.type == SdpType::offer) {
        // An offer is taken only on an untouched connection, so a remote offer that crosses our
        // own is refused rather than rolled back.
        if (signaling != Signaling::stable || remote || local) co_return fail("renegotiation is not supported");
    } else if (signaling != Signaling::have_local_offer) {
        co_return fail("there is no local offer for this answer");
    }
    // Runs before any member changes, so a refused description leaves the connection as it was and
    // another can be tried.
    auto audio = check_remote(*parsed, description.type);
    if (!audio) co_return fail(audio.error());
    // Copied because the description is moved from next, and because the loop suspends and should
    // not depend on `remote` meanwhile.
    const std::vector<std::string> candidates = (*audio)->candidates;
    remote = std::move(*parsed);
    remote_text = std::move(description);
    // Reads the type from `remote_text`, as `description` has just been moved from.
    signaling = remote_text->type == SdpType::offer ? Signaling::have_remote_offer : Signaling::stable;
    for (const auto& c : candidates) {
        // A candidate in the description that does not read is passed over, like a
        // trickled one that never arrived.
        auto added = co_await ice->add_remote_candidate(c);
        if (closed) co_return fail("peer connection is closed");
        if (!added) continue;
    }
    // True after an answer. After an offer the state is have_remote_offer, and set_local starts
    // the transports when it applies our answer.
    if (signaling == Signaling::stable && local) start_transports();
    co_return Status{};
}

// Takes a trickled candidate. The remote description must come first, so a caller that receives
// candidates earlier has to hold them back.
asio::awaitable<Status> PeerCore::add_candidate(IceCandidateInit init) {
    if (closed) co_return fail("peer connection is closed");
    if (!remote) co_return fail("remote description is not set");
    const sdp::MediaSection* audio = sdp::first_audio(*remote);
    // A candidate without a media id is accepted, as there is just one transport it can belong to.
    // The line index is not consulted.
    if (init.sdp_mid && audio && *init.sdp_mid != audio->mid) co_return fail("candidate for an unknown media line");
    std::string text = strip_candidate_prefix(init.candidate);
    if (text.empty()) co_return Status{};  // the end of the peer's candidates
    co_return co_await ice->add_remote_candidate(std::move(text));
}

std::optional<SessionDescription> PeerCore::local_description() const {
    if (!local || !local_text) return std::nullopt;
    // Works on a copy, so the stored description stays as it was set. The text is written again
    // from it and may differ from what set_local was given.
    sdp::SessionDescription d = *local;
    for (auto& m : d.media) {
        // Refused lines have no transport and so get no candidates.
        if (m.port == 0) continue;
        m.candidates = ice->local_candidates();
        m.end_of_candidates = gathering_done;
    }
    return SessionDescription{local_text->type, sdp::write(d)};
}

}  // namespace detail
}  // namespace quoralin::media
