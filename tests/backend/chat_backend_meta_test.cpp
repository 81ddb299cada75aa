// The meta-object of ChatBackend against the member tables QML relies on: names, types,
// parameter names, const-ness and declaration order of properties, signals, setters and
// invokables.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>

#include <string>
#include <vector>

#include "quoralin/backend/chat_backend.hpp"

namespace {

// Two hand-written tables hold the expected members in order, and the tests walk ChatBackend's
// static meta-object by index and compare each entry with the table row at the same position. Each
// index is taken from the class's own offset, so members inherited from QObject are skipped. With
// 63 properties the methods lie in four runs: change signals at 0 to 62, the outcome signal at 63,
// setters at 64 to 126, invokables from 127 on. A property's row number therefore locates its
// signal and its setter too, and a row added, dropped or moved in a table without the same change
// in the class fails from that point on. Only the last test creates an object.
struct ExpectedProperty {
    const char* name;
    const char* type;
};

// The two vectors run in parallel, one type and one name for each parameter, and both stay empty
// for a method without parameters. Rows are filled by position, so the order of these fields is
// also the order of the values in each row.
struct ExpectedInvokable {
    const char* name;
    // Return type as the meta-object spells it; a method that returns nothing has "void" here, not
    // an empty string.
    const char* result;
    std::vector<std::string> parameter_types;
    std::vector<std::string> parameter_names;
    bool is_const;
};

// A row's position matters as much as its text: "status" is row 5, so its change signal is
// expected at method 5 and its setter at 63 + 1 + 5 = 69, both counted from the class's method
// offset. A new property needs its row where the class declares it, and the counts written out in
// the tests raised.
const std::vector<ExpectedProperty> kProperties = {
    {"message_count", "int"},
    {"has_older_messages", "bool"},
    {"conversation_count", "int"},
    {"conversation_revision", "int"},
    {"message_revision", "int"},
    {"status", "QString"},
    {"online", "bool"},
    {"busy", "bool"},
    {"chat_creation_state", "QString"},
    {"chat_creation_error", "QString"},
    {"activated", "bool"},
    {"device_id", "QString"},
    {"display_name", "QString"},
    {"profile_username", "QString"},
    {"profile_bio", "QString"},
    {"profile_status_emoji", "QString"},
    {"profile_accent", "QString"},
    {"selected_title", "QString"},
    {"selected_conversation_id", "QString"},
    {"selected_peer_id", "QString"},
    {"selected_kind", "QString"},
    {"peer_online", "bool"},
    {"peer_presence", "QString"},
    {"safety_code", "QString"},
    {"e2ee_ready", "bool"},
    {"session_revoked", "bool"},
    {"recording", "bool"},
    {"playing_voice", "bool"},
    {"voice_volume", "int"},
    {"voice_player_source", "QString"},
    {"voice_player_index", "int"},
    {"notifications_enabled", "bool"},
    {"notification_previews", "bool"},
    {"screenshots_allowed", "bool"},
    {"auto_download_media", "bool"},
    {"language", "QString"},
    {"theme", "QString"},
    {"motion_mode", "QString"},
    {"reduced_motion", "bool"},
    {"transcript_revision", "int"},
    {"message_search_active", "bool"},
    {"call_active", "bool"},
    {"call_muted", "bool"},
    {"call_peer_speaking", "bool"},
    {"call_peer_muted", "bool"},
    {"incoming_call", "bool"},
    {"call_state", "QString"},
    {"call_phase", "QString"},
    {"call_detail", "QString"},
    {"account_device_count", "int"},
    {"device_trust_state", "QString"},
    {"device_link_state", "QString"},
    {"device_link_code", "QString"},
    {"device_link_sas", "QString"},
    {"target_link_state", "QString"},
    {"target_link_sas", "QString"},
    {"media_viewer_open", "bool"},
    {"media_viewer_source", "QString"},
    {"media_viewer_kind", "QString"},
    {"media_viewer_name", "QString"},
    {"store_failure", "QString"},
    {"call_title", "QString"},
    {"draft_save_failing", "bool"},
};

// The order is that of the declarations in the class, and the first row is expected right after
// the last setter, at 2 * 63 + 1 = 127 from the method offset. Each row stands for one
// meta-method. A default argument in the class would produce an extra, cloned entry, which would
// break the total and shift every row after it.
const std::vector<ExpectedInvokable> kInvokables = {
    {"message_at", "QString", {"int"}, {"index"}, true},
    {"message_markdown_html", "QString", {"int"}, {"index"}, true},
    {"message_plain_text", "QString", {"int"}, {"index"}, true},
    {"message_markdown_source", "QString", {"int"}, {"index"}, true},
    {"is_safe_external_link", "bool", {"QString"}, {"link"}, true},
    {"message_is_own", "bool", {"int"}, {"index"}, true},
    {"message_is_pending", "bool", {"int"}, {"index"}, true},
    {"message_is_failed", "bool", {"int"}, {"index"}, true},
    {"message_send_error", "QString", {"int"}, {"index"}, true},
    {"message_is_voice", "bool", {"int"}, {"index"}, true},
    {"message_is_attachment", "bool", {"int"}, {"index"}, true},
    {"message_has_reply", "bool", {"int"}, {"index"}, true},
    {"message_reply_excerpt", "QString", {"int"}, {"index"}, true},
    {"load_reply_target", "bool", {"int"}, {"index"}, false},
    {"message_attachment_name", "QString", {"int"}, {"index"}, true},
    {"message_attachment_size", "QString", {"int"}, {"index"}, true},
    {"message_attachment_mime", "QString", {"int"}, {"index"}, true},
    {"message_attachment_media_kind", "QString", {"int"}, {"index"}, true},
    {"message_attachment_thumbnail_data_url", "QString", {"int"}, {"index"}, true},
    {"message_is_call_offer", "bool", {"int"}, {"index"}, true},
    {"message_is_call_event", "bool", {"int"}, {"index"}, true},
    {"message_attachment_ratio", "double", {"int"}, {"index"}, true},
    {"message_voice_peak", "int", {"int", "int"}, {"index", "bar"}, true},
    {"message_event_id", "QString", {"int"}, {"index"}, true},
    {"message_transcript", "QString", {"int"}, {"index"}, true},
    {"message_time", "QString", {"int"}, {"index"}, true},
    {"message_day_label", "QString", {"int"}, {"index"}, true},
    {"message_is_edited", "bool", {"int"}, {"index"}, true},
    {"message_sender_id", "QString", {"int"}, {"index"}, true},
    {"message_created_at_ms", "double", {"int"}, {"index"}, true},
    {"message_content_kind", "QString", {"int"}, {"index"}, true},
    {"message_row_fields", "QVariantMap", {"int"}, {"index"}, true},
    {"conversation_title_at", "QString", {"int"}, {"index"}, true},
    {"conversation_preview_at", "QString", {"int"}, {"index"}, true},
    {"conversation_id_at", "QString", {"int"}, {"index"}, true},
    {"conversation_peer_id_at", "QString", {"int"}, {"index"}, true},
    {"conversation_unread_at", "int", {"int"}, {"index"}, true},
    {"conversation_time_at", "QString", {"int"}, {"index"}, true},
    {"select_conversation", "void", {"int"}, {"index"}, false},
    {"save_message_position", "void", {"int", "bool", "double"}, {"index", "at_bottom", "offset"}, false},
    {"restore_message_offset", "double", {}, {}, true},
    {"message_row_keys", "QString", {}, {}, true},
    {"message_row_changes", "QString", {"int"}, {"held"}, false},
    {"message_index_of", "int", {"QString"}, {"event_id"}, true},
    {"message_row_event_id", "QString", {"int"}, {"index"}, true},
    {"load_conversation_draft", "QString", {"QString"}, {"id"}, true},
    {"draft_save_failed", "bool", {}, {}, true},
    {"save_conversation_draft", "bool", {"QString", "QString"}, {"id", "value"}, false},
    {"mark_selected_read_through", "void", {"QString", "bool"}, {"event_id", "at_tail"}, false},
    {"load_older_messages", "void", {}, {}, false},
    {"read_older_messages_ahead", "void", {}, {}, false},
    {"restore_message_index", "int", {}, {}, true},
    {"search_conversations", "void", {"QString"}, {"query"}, false},
    {"search_messages", "void", {"QString", "bool"}, {"query", "fuzzy"}, false},
    {"clear_message_search", "void", {}, {}, false},
    {"rename_selected_conversation", "void", {"QString"}, {"title"}, false},
    {"create_direct", "void", {"QString", "QString"}, {"peer_device_id", "title"}, false},
    {"create_group", "void", {"QString", "QString"}, {"member_device_ids", "title"}, false},
    {"open_saved_messages", "void", {}, {}, false},
    {"send_message", "bool", {"QString"}, {"text"}, false},
    {"send_reply", "bool", {"QString", "QString"}, {"target_event_id", "text"}, false},
    {"edit_message", "bool", {"int", "QString"}, {"index", "text"}, false},
    {"edit_message_by_id", "bool", {"QString", "QString"}, {"event_id", "text"}, false},
    {"delete_message_by_id", "void", {"QString"}, {"event_id"}, false},
    {"send_attachment", "void", {"QString"}, {"local_path"}, false},
    {"retry_message_by_id", "void", {"QString"}, {"event_id"}, false},
    {"save_attachment", "void", {"int", "QString"}, {"index", "destination_path"}, false},
    {"open_attachment", "void", {"int"}, {"index"}, false},
    {"close_attachment_viewer", "void", {}, {}, false},
    {"toggle_voice_recording", "void", {}, {}, false},
    {"start_voice_recording", "void", {}, {}, false},
    {"finish_voice_recording", "void", {}, {}, false},
    {"cancel_voice_recording", "void", {}, {}, false},
    {"play_ui_sound", "void", {"QString"}, {"kind"}, true},
    {"play_voice", "void", {"int"}, {"index"}, false},
    {"update_voice_volume", "void", {"int"}, {"percent"}, false},
    {"update_profile", "void", {"QString", "QString", "QString", "QString", "QString"}, {"display_name", "username", "bio", "status_emoji", "accent"}, false},
    {"update_preference", "void", {"QString", "bool"}, {"key", "enabled"}, false},
    {"update_language", "void", {"QString"}, {"language"}, false},
    {"update_theme", "void", {"QString"}, {"theme"}, false},
    {"update_motion_mode", "void", {"QString"}, {"mode"}, false},
    {"transcribe_voice", "void", {"int"}, {"index"}, false},
    {"refresh_presence", "void", {}, {}, false},
    {"toggle_call", "void", {}, {}, false},
    {"answer_call", "void", {"int"}, {"index"}, false},
    {"answer_incoming_call", "void", {}, {}, false},
    {"reject_incoming_call", "void", {}, {}, false},
    {"toggle_call_mute", "void", {}, {}, false},
    {"refresh_call_state", "void", {}, {}, false},
    {"dismiss_call_feedback", "void", {}, {}, false},
    {"set_app_visible", "void", {"bool"}, {"visible"}, false},
    {"start_sync", "void", {}, {}, false},
    {"check_server", "void", {}, {}, false},
    {"activate", "void", {"QString", "QString"}, {"invite", "display_name"}, false},
    {"account_device_at", "QString", {"int"}, {"index"}, true},
    {"refresh_account_devices", "void", {}, {}, false},
    {"begin_device_link", "void", {"QString", "QString"}, {"name", "platform"}, false},
    {"refresh_device_link", "void", {}, {}, false},
    {"cancel_device_link", "void", {}, {}, false},
    {"approve_device_link", "void", {}, {}, false},
    {"deactivate_account_device", "void", {"QString"}, {"device_id"}, false},
    {"connect_existing_account", "void", {"QString", "QString"}, {"manual_code", "display_name"}, false},
    {"confirm_existing_account_sas", "void", {}, {}, false},
    {"cancel_existing_account_link", "void", {}, {}, false},
    {"report_failure", "void", {"QString"}, {"text"}, false},
    {"report_success", "void", {"QString"}, {"text"}, false},
    {"message_transcript_failure", "QString", {"int"}, {"index"}, true},
    {"shown_text", "QString", {"QString", "QString"}, {"text", "language"}, true},
    {"message_transcript_state", "QString", {"int"}, {"index"}, true},
};

// Only the first letter changes and underscores stay, as the setter names need: "call_phase" gives
// "Call_phase", hence "setCall_phase". The cast is needed because toupper returns an int. The name
// must not be empty, since substr(1) would throw; no row in the table has an empty one.
std::string capitalised(const std::string& name) { return char(std::toupper(name[0])) + name.substr(1); }

// Each name comes from the registered meta-type behind the parameter rather than from the text of
// the declaration, so a "const QString&" parameter reads "QString" and the tables list plain value
// types.
std::vector<std::string> parameter_types(const QMetaMethod& m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.parameterCount(); ++i) out.emplace_back(QMetaType(m.parameterType(i)).name());
    return out;
}

// Names are recorded in the meta-object only where the declaration gives them; an unnamed
// parameter comes back as an empty string and so fails against the table.
std::vector<std::string> parameter_names(const QMetaMethod& m) {
    std::vector<std::string> out;
    for (const QByteArray& n : m.parameterNames()) out.emplace_back(n.toStdString());
    return out;
}

const QMetaObject& meta() { return ChatBackend::staticMetaObject; }

// Checks the totals that the index arithmetic of the other tests rests on. Those tests look only
// at positions the tables cover, so an extra member at the end of the class would show up here
// alone.
TEST(ChatBackendMetaObject, ClassShape) {
    EXPECT_STREQ(meta().className(), "ChatBackend");
    // The direct base must be QObject itself: a class in between with members of its own would
    // move the offsets and put those members outside these checks.
    EXPECT_EQ(meta().superClass(), &QObject::staticMetaObject);
    ASSERT_EQ(meta().classInfoCount() - meta().classInfoOffset(), 1);
    const QMetaClassInfo info = meta().classInfo(meta().classInfoOffset());
    // This entry is what the QML element macros write. The plain macro stores "auto" as the value,
    // so an explicit "ChatBackend" means the element is registered under a given name.
    EXPECT_STREQ(info.name(), "QML.Element");
    EXPECT_STREQ(info.value(), "ChatBackend");
    EXPECT_EQ(meta().enumeratorCount() - meta().enumeratorOffset(), 0);
    // Counts only constructors marked invokable; the class can still be constructed from C++, as
    // the last test does.
    EXPECT_EQ(meta().constructorCount(), 0);
    EXPECT_EQ(meta().propertyCount() - meta().propertyOffset(), 63);
    // Change signals plus the outcome signal make 64, then 63 setters and 109 invokables: 236
    // methods of the class's own.
    EXPECT_EQ(meta().methodCount() - meta().methodOffset(), 64 + 63 + 109);
}

TEST(ChatBackendMetaObject, PropertiesInOrderWithStandardAccessors) {
    // Fatal on purpose: the loop runs over the table, so a table that lost its last row would
    // otherwise pass with one property unchecked.
    ASSERT_EQ(kProperties.size(), 63u);
    for (std::size_t i = 0; i < kProperties.size(); ++i) {
        const auto& want = kProperties[i];
        SCOPED_TRACE(want.name);
        // The property offset counts what QObject declares, objectName among it, so row 0 lands on
        // the first property of ChatBackend.
        const QMetaProperty p = meta().property(meta().propertyOffset() + int(i));
        EXPECT_STREQ(p.name(), want.name);
        EXPECT_STREQ(p.typeName(), want.type);
        EXPECT_TRUE(p.isReadable());
        EXPECT_TRUE(p.isWritable());
        EXPECT_TRUE(p.hasNotifySignal());
        EXPECT_TRUE(p.isDesignable());
        EXPECT_TRUE(p.isScriptable());
        EXPECT_TRUE(p.isStored());
        EXPECT_FALSE(p.isConstant());
        EXPECT_FALSE(p.isFinal());
        EXPECT_FALSE(p.isResettable());
        EXPECT_FALSE(p.isRequired());
        EXPECT_FALSE(p.isBindable());
        // Revision 0 means no member is tied to a later revision, which QML would hide from
        // imports of an earlier version.
        EXPECT_EQ(p.revision(), 0);
        EXPECT_EQ(p.notifySignal().name().toStdString(), std::string(want.name) + "Changed");
        // The notify index is absolute, inherited methods included, hence the method offset.
        // Together with the name check above it ties property i to signal i.
        EXPECT_EQ(p.notifySignalIndex(), meta().methodOffset() + int(i));
    }
}

// Reads the same rows from the method side: row i must be a public signal at i and a public slot
// at 64 + i. For row 0 that is "message_countChanged" at 0 and "setMessage_count" at 64.
TEST(ChatBackendMetaObject, SignalsThenSettersFollowPropertyOrder) {
    for (std::size_t i = 0; i < kProperties.size(); ++i) {
        const std::string name = kProperties[i].name;
        SCOPED_TRACE(name);
        const QMetaMethod signal = meta().method(meta().methodOffset() + int(i));
        EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
        EXPECT_EQ(signal.access(), QMetaMethod::Public);
        EXPECT_EQ(signal.name().toStdString(), name + "Changed");
        // The change signals carry no value, so a listener has to read the property again to learn
        // what it became.
        EXPECT_EQ(signal.parameterCount(), 0);
        EXPECT_EQ(signal.returnMetaType(), QMetaType::fromType<void>());

        // The 1 steps over the outcome signal, which sits between the change signals and the
        // setters.
        const QMetaMethod setter = meta().method(meta().methodOffset() + int(kProperties.size()) + 1 + int(i));
        EXPECT_EQ(setter.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(setter.access(), QMetaMethod::Public);
        EXPECT_EQ(setter.name().toStdString(), "set" + capitalised(name));
        // The setter takes exactly the property's type, so one table column serves both checks.
        EXPECT_EQ(parameter_types(setter), std::vector<std::string>{kProperties[i].type});
        EXPECT_EQ(parameter_names(setter), std::vector<std::string>{"value"});
        EXPECT_EQ(setter.returnMetaType(), QMetaType::fromType<void>());
        EXPECT_FALSE(setter.isConst());
    }
}

// This signal belongs to no property and so has no table row. It takes index 63, and another
// signal declared beside it would shift all setters and invokables.
TEST(ChatBackendMetaObject, OutcomeSignalFollowsTheChangeSignals) {
    const QMetaMethod signal = meta().method(meta().methodOffset() + int(kProperties.size()));
    EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(signal.name().toStdString(), "outcomeReported");
    EXPECT_EQ(parameter_types(signal), (std::vector<std::string>{"QString", "bool"}));
    EXPECT_EQ(parameter_names(signal), (std::vector<std::string>{"text", "failed"}));
}

TEST(ChatBackendMetaObject, InvokablesInDeclarationOrder) {
    ASSERT_EQ(kInvokables.size(), 109u);
    for (std::size_t i = 0; i < kInvokables.size(); ++i) {
        const auto& want = kInvokables[i];
        SCOPED_TRACE(want.name);
        // Skips 63 change signals, the outcome signal and 63 setters, so row 0 is read at 127 and
        // row 108 at 235, the last of the 236 methods.
        const QMetaMethod m = meta().method(meta().methodOffset() + 2 * int(kProperties.size()) + 1 + int(i));
        // Marked invokable rather than declared as a slot; this kind is what separates these
        // methods from the setters before them.
        EXPECT_EQ(m.methodType(), QMetaMethod::Method);
        EXPECT_EQ(m.access(), QMetaMethod::Public);
        EXPECT_STREQ(m.name().constData(), want.name);
        EXPECT_STREQ(m.typeName(), want.result);
        EXPECT_EQ(parameter_types(m), want.parameter_types);
        EXPECT_EQ(parameter_names(m), want.parameter_names);
        // A method that gains or loses const in the class needs the flag in its row changed as
        // well.
        EXPECT_EQ(m.isConst(), want.is_const);
        EXPECT_EQ(m.revision(), 0);
        EXPECT_STREQ(m.tag(), "");
        // Cloned marks the shorter forms generated for default arguments, so this also requires
        // that callers pass every parameter.
        EXPECT_EQ(m.attributes() & (QMetaMethod::Cloned | QMetaMethod::Compatibility), 0);
    }
}

// QObject::inherits() relies on this lookup by name. A match must return the object's own address,
// a null name must give null without being compared, and a name that neither the class nor its
// base knows ends in null.
TEST(ChatBackendMetaObject, MetacastAnswersOnlyItsOwnName) {
    ChatBackend backend;
    EXPECT_EQ(backend.qt_metacast("ChatBackend"), static_cast<void*>(&backend));
    EXPECT_EQ(backend.qt_metacast(nullptr), nullptr);
    EXPECT_EQ(backend.qt_metacast("Elsewhere"), nullptr);
}

}  // namespace
