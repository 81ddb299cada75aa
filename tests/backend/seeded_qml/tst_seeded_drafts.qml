import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Seeded

// A draft typed in the composer outlives its backend: a new ChatBackend over the same data
// folder gives it back, cursor and reply target included.
Item {
    id: scene
    width: 900
    height: 300

    Component { id: backendComponent; SeededBackend {} }
    Component { id: composerComponent; Composer { width: scene.width } }

    TestCase {
        name: "SeededDrafts"
        when: windowShown

        function start() {
            const backend = backendComponent.createObject(scene)
            const strip = composerComponent.createObject(scene, { backend: backend })
            return { backend: backend, strip: strip }
        }

        function stop(client) {
            client.strip.destroy()
            client.backend.destroy()
            wait(0)
        }

        function test_draft_survives_a_restart() {
            let client = start()
            const chat = client.backend.selected_conversation_id
            verify(chat !== "")
            compare(client.strip.drafts.draftConversationId, chat)
            client.strip.composer.text = "черновик до перезапуска"
            client.strip.composer.cursorPosition = 8
            client.strip.requestReply("44444444-4444-4444-8444-444444444444", "цитата")
            client.strip.drafts.flush()
            stop(client)

            client = start()
            compare(client.backend.selected_conversation_id, chat)
            compare(client.strip.composer.text, "черновик до перезапуска")
            compare(client.strip.composer.cursorPosition, 8)
            compare(client.strip.replyEventId, "44444444-4444-4444-8444-444444444444")
            compare(client.strip.replyPreview, "цитата")
            verify(!client.strip.composer.readOnly)
            stop(client)
        }

        // The composer warns exactly where the backend starts refusing a draft.
        function test_size_limit_agrees_with_the_backend() {
            const client = start()
            const chat = client.backend.selected_conversation_id
            const overhead = JSON.stringify({ text: "", replyId: "", preview: "", selection: 0 }).length
            client.strip.cancelReply()
            client.strip.composer.text = "a".repeat(65536 - overhead)
            client.strip.composer.cursorPosition = 0
            client.strip.drafts.persistDraft()
            verify(!client.strip.drafts.draftTooLong)
            compare(client.backend.load_conversation_draft(chat).length, 65536)
            client.strip.composer.text = "a".repeat(65536 - overhead - 1) + "я"
            client.strip.composer.cursorPosition = 0
            client.strip.drafts.persistDraft()
            verify(client.strip.drafts.draftTooLong)
            verify(!client.backend.save_conversation_draft(chat, JSON.stringify(client.strip.drafts.currentDraft())))
            stop(client)
        }
    }
}
