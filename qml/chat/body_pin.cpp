#include "body_pin.hpp"

#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

namespace quoralin::qml {

namespace {
// The block's own margins, kept beside the shifted ones.
constexpr int kBaseLeft = QTextFormat::UserProperty + 1;
constexpr int kBaseRight = QTextFormat::UserProperty + 2;
}  // namespace

BodyPin::BodyPin(QObject* parent) : QObject(parent) {}

void BodyPin::setTarget(QQuickItem* target) {
    if (target_ == target) return;
    if (target_) disconnect(target_, nullptr, this, nullptr);
    target_ = target;
    // New text comes with its own formats: the shift is made again. A shift already made
    // changes nothing, so its own change of the text ends there.
    if (target_) connect(target_, SIGNAL(textChanged()), this, SLOT(reapply()));
    emit targetChanged();
    apply();
}

void BodyPin::setOffset(qreal offset) {
    if (qFuzzyCompare(offset_ + 1, offset + 1)) return;
    offset_ = offset;
    emit offsetChanged();
    apply();
}

QTextDocument* BodyPin::document() const {
    if (!target_) return nullptr;
    auto* quick = target_->property("textDocument").value<QQuickTextDocument*>();
    return quick ? quick->textDocument() : nullptr;
}

void BodyPin::apply() {
    QTextDocument* doc = document();
    if (!doc || applying_) return;
    QTextFrame* root = doc->rootFrame();
    QTextFrameFormat rootFormat = root->frameFormat();
    // Nothing shifted yet and nothing to shift.
    if (!rootFormat.hasProperty(kBaseRight) && offset_ == 0) return;
    applying_ = true;
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    // The room on the right grows by the shift, so the text moved right keeps its width; each
    // table gives that room back on its own right and lays out as it did unshifted. A code
    // box is a table of one cell: it moves with the text, on its left.
    for (QTextFrame* frame : root->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table) continue;
        QTextTableFormat format = table->format();
        const bool box = table->rows() == 1 && table->columns() == 1;
        if (!format.hasProperty(kBaseLeft)) {
            format.setProperty(kBaseLeft, format.leftMargin());
            format.setProperty(kBaseRight, format.rightMargin());
        }
        format.setLeftMargin(format.doubleProperty(kBaseLeft) + (box ? offset_ : 0));
        format.setRightMargin(format.doubleProperty(kBaseRight) + (box ? 0 : offset_));
        table->setFormat(format);
    }
    if (!rootFormat.hasProperty(kBaseRight)) rootFormat.setProperty(kBaseRight, rootFormat.rightMargin());
    rootFormat.setRightMargin(rootFormat.doubleProperty(kBaseRight) - offset_);
    root->setFrameFormat(rootFormat);
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // Cells of a table stay where the table puts them.
        if (doc->frameAt(block.position()) != root) continue;
        QTextBlockFormat format = block.blockFormat();
        if (!format.hasProperty(kBaseLeft)) format.setProperty(kBaseLeft, format.leftMargin());
        const qreal left = format.doubleProperty(kBaseLeft) + offset_;
        if (qFuzzyCompare(format.leftMargin() + 1, left + 1)) continue;
        format.setLeftMargin(left);
        cursor.setPosition(block.position());
        cursor.setBlockFormat(format);
    }
    cursor.endEditBlock();
    applying_ = false;
}

}  // namespace quoralin::qml
