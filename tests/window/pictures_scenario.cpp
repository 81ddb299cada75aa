// Pictures between two real windows, each in a harness process of its own, through the local
// server. The two meet through small files in a shared folder. The sender sends a 4:3 photo
// while the server holds the upload back, then a PDF; the receiver shows the photo's row in the
// photo's shape, opens it in the viewer with a single download, and gets the save dialog, not
// the viewer, for the PDF. Last comes a photo taken upright and stored on its side, as cameras
// write them (EXIF orientation 6): the viewer shows it upright.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QMetaObject>
#include <QPainter>
#include <QProcess>
#include <QRadialGradient>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <cmath>

#include "meeting.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

constexpr double kPhotoRatio = 4.0 / 3.0;
const QString kPhotoName = QStringLiteral("море-4x3.jpg");
const QString kPdfName = QStringLiteral("отчёт.pdf");
const QString kTurnedName = QStringLiteral("башня-exif6.jpg");

// A call on the server's test routes; they answer only on loopback.
QJsonObject server_call(Findings& f, const QString& method, const QString& path, const QByteArray& body = {}) {
    QProcess curl;
    QStringList args{"-fsS", "--cacert", qEnvironmentVariable("SSL_CERT_FILE"), "-X", method,
                     "https://localhost:" QUORALIN_SERVICE_PORT + path};
    if (!body.isEmpty()) args << "-H" << "content-type: application/json" << "--data-binary" << QString::fromUtf8(body);
    curl.start("curl", args);
    const bool done = curl.waitForFinished(10000) && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    if (!f.check(done, method + " " + path + " failed: " + QString::fromUtf8(curl.readAllStandardError()))) return {};
    return QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
}

void save_under_another_name(WindowDriver& ui, const QDir& meet, QObject* saver, QQuickItem* tile);

// The sender's side of the comparison: the receiver has written its code already.
void compare_safety_codes(WindowDriver& ui, const QDir& meet, const QString& role, const QString& other_role) {
    const QString code = check_safety_code(ui, role);
    put(meet, "safety-" + role, code.toUtf8());
    const QByteArray other = take(ui, meet, "safety-" + other_role, kLongWaitMs);
    ui.findings().check(!code.isEmpty() && other == code.toUtf8(),
                        "the " + other_role + "'s window shows the safety code " + QString::fromUtf8(other) + ", this one " + code);
}

int blob_downloads(Findings& f) { return server_call(f, "GET", "/test/requests").value("GET /v1/blobs/{id}").toInt(); }

bool status_becomes(WindowDriver& ui, const QString& text, int timeout_ms = kLongWaitMs) {
    QObject* backend = ui.backend();
    return ui.findings().check(ui.until([&] { return backend->property("status").toString() == text; }, timeout_ms),
                               "status stays \"" + backend->property("status").toString() + "\", not \"" + text + "\"");
}

// A photo with something in it, so the screenshots show whether it is drawn whole.
bool write_photo(const QString& path) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 700);
    sky.setColorAt(0, QColor("#1d4e89"));
    sky.setColorAt(1, QColor("#f6c177"));
    p.fillRect(0, 0, 1600, 700, sky);
    QRadialGradient sun(1150, 560, 160);
    sun.setColorAt(0, QColor("#fff3b0"));
    sun.setColorAt(1, QColor(255, 200, 80, 0));
    p.fillRect(0, 0, 1600, 700, sun);
    p.fillRect(0, 700, 1600, 500, QColor("#0b3954"));
    p.setPen(QPen(QBrush(QColor("#e0e0e0")), 24, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawRect(12, 12, 1576, 1176);  // a frame: a cut edge shows at once
    p.end();
    return image.save(path, "JPEG", 90);
}

// The colours of the turned photo: the band along its stored top, and the rest.
const QColor kBandColour("#d32f2f");
const QColor kFieldColour("#1565c0");

// Puts an EXIF block with the orientation tag right after the JFIF header, as a camera does.
QByteArray with_orientation(const QByteArray& jpeg, quint16 orientation) {
    // Big-endian TIFF: one IFD with the one entry 0x0112 (SHORT, count 1), no next IFD.
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18);
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray(6, '\0');
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xff\xe1", 2);
    app1 += char((payload.size() + 2) >> 8);
    app1 += char((payload.size() + 2) & 0xff);
    app1 += payload;
    qsizetype at = 2;
    if (jpeg.size() > 6 && quint8(jpeg[2]) == 0xff && quint8(jpeg[3]) == 0xe0)
        at = 4 + ((quint8(jpeg[4]) << 8) | quint8(jpeg[5]));
    return jpeg.left(at) + app1 + jpeg.mid(at);
}

// A portrait photo stored as a camera held sideways stores it: 1600x1200 with a band along
// the stored top, and orientation 6 (turn a quarter clockwise to show). Shown upright it is
// 1200x1600 with the band down its right side; shown as stored the band lies across the top.
bool write_turned_photo(Findings& f, const QString& path) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    image.fill(kFieldColour);
    QPainter p(&image);
    p.fillRect(0, 0, 1600, 300, kBandColour);
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", 90)) return false;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(with_orientation(jpeg, 6)) <= 0) return false;
    out.close();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return f.check(reader.size() == QSize(1600, 1200) && reader.read().size() == QSize(1200, 1600),
                   "the turned photo does not read as a portrait: " + reader.errorString());
}

QQuickItem* ancestor_with(QQuickItem* item, const char* property) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (i->property(property).isValid()) return i;
    return nullptr;
}

QString attachment_name(WindowDriver& ui, QQuickItem* media) {
    QQuickItem* row = ancestor_with(media, "messageIndex");
    QString name;
    if (row)
        QMetaObject::invokeMethod(ui.backend(), "message_attachment_name", Q_RETURN_ARG(QString, name),
                                  Q_ARG(int, row->property("messageIndex").toInt()));
    return name;
}

// The newest media preview of the file `name` the timeline shows whose picture has loaded.
QQuickItem* newest_media(WindowDriver& ui, const QString& name = kPhotoName) {
    QQuickItem* list = ui.timeline();
    if (!list) return nullptr;
    QQuickItem* found = nullptr;
    for (QQuickItem* row : list_rows(list))
        for (QQuickItem* media : find_items(ui.window(), [&](QQuickItem* i) {
                 return i->objectName() == "mediaAttachment" && row->isAncestorOf(i) && shown(i);
             })) {
            auto* image = media->findChild<QQuickItem*>("mediaImage");
            if (image && image->property("status").toInt() == 1 /* Ready */ && attachment_name(ui, media) == name)
                found = media;
        }
    return found;
}

// The preview has the photo's shape: the box's sides, the picture painted into it filling it
// without bands, and the row's own ratio.
void check_media_shape(WindowDriver& ui, QQuickItem* media, const QString& what) {
    Findings& f = ui.findings();
    auto* image = media->findChild<QQuickItem*>("mediaImage");
    if (!f.check(image != nullptr, what + ": no mediaImage")) return;
    const double w = image->width(), h = image->height();
    const double pw = image->property("paintedWidth").toDouble(), ph = image->property("paintedHeight").toDouble();
    const auto near = [](double a, double b, double by) { return std::abs(a - b) <= by; };
    f.check(h > 0 && near(w / h, kPhotoRatio, 0.01),
            what + QStringLiteral(": the preview is %1x%2, ratio %3").arg(w).arg(h).arg(h > 0 ? w / h : 0));
    f.check(near(pw, w, 1.5) && near(ph, h, 1.5),
            what + QStringLiteral(": the picture is painted %1x%2 inside %3x%4").arg(pw).arg(ph).arg(w).arg(h));
    QQuickItem* row = ancestor_with(media, "messageIndex");
    if (!f.check(row != nullptr, what + ": the preview has no message row")) return;
    const int index = row->property("messageIndex").toInt();
    double ratio = 0;
    QMetaObject::invokeMethod(ui.backend(), "message_attachment_ratio", Q_RETURN_ARG(double, ratio), Q_ARG(int, index));
    f.check(near(ratio, kPhotoRatio, 0.001), what + QStringLiteral(": message_attachment_ratio is %1").arg(ratio));
    QQuickItem* bubble = ui.bubble_of(row);
    if (bubble) {
        const QRectF m = scene_rect(media), b = scene_rect(bubble);
        f.check(b.adjusted(-1, -1, 1, 1).contains(m), what + ": the preview sticks out of its bubble");
    }
    ui.check_window(what);
}

// Picks a file in the paperclip's dialog: the dialog goes to the file's folder, the file is
// selected in it and its accept button pressed.
bool pick_file(WindowDriver& ui, const QString& path) {
    Findings& f = ui.findings();
    ui.click(ui.item("attachMouse"));
    QObject* dialog = nullptr;
    ui.until(
        [&] {
            for (QObject* p : open_popups(ui.root()))
                if (p->inherits("QQuickFileDialogImpl")) dialog = p;
            return dialog != nullptr;
        },
        5000);
    if (!f.check(dialog != nullptr, "the paperclip opened no file dialog")) return false;
    ui.settle();
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    ui.settle();
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(path));
    ui.settle();
    f.check(dialog->property("selectedFile").toUrl() == QUrl::fromLocalFile(path),
            "the dialog did not take the file: " + dialog->property("selectedFile").toString());
    QMetaObject::invokeMethod(dialog, "accept");
    ui.settle();
    return true;
}

void run_sender(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!activate(ui, take(ui, meet, "invite-sender", 10000), QStringLiteral("Анна"))) return;
    const QByteArray peer = take(ui, meet, "receiver-device", kLongWaitMs);
    if (peer.isEmpty()) return;
    QMetaObject::invokeMethod(backend, "create_direct", Q_ARG(QString, QString::fromUtf8(peer)),
                              Q_ARG(QString, QStringLiteral("Борис")));
    if (!f.check(ui.until([&] { return backend->property("chat_creation_state").toString() == "succeeded"; }, kLongWaitMs),
                 "the chat was not created: " + backend->property("status").toString()))
        return;
    ui.settle();
    // A first message wakes the peer's loop, which then finds the chat.
    bool sent = false;
    QMetaObject::invokeMethod(backend, "send_message", Q_RETURN_ARG(bool, sent), Q_ARG(QString, QStringLiteral("Смотри, что сняла")));
    if (!status_becomes(ui, QStringLiteral("Сообщение доставлено в облако"))) return;

    const QString photo = meet.filePath(kPhotoName);
    if (!f.check(write_photo(photo), "cannot write the photo")) return;
    // The upload is held at the server long enough to look at the queued row.
    server_call(f, "POST", "/test/faults", R"({"route":"POST /v1/blobs","delay_ms":8000,"count":1})");
    if (!pick_file(ui, photo)) return;
    QQuickItem* media = nullptr;
    f.check(ui.until([&] { return (media = newest_media(ui)) != nullptr; }, 7000), "the queued photo shows no preview");
    if (media) {
        ui.settle();
        media = newest_media(ui);
        QQuickItem* row = ancestor_with(media, "messageIndex");
        f.check(row && row->property("pending").toBool(), "the preview showed only after the upload ended");
        check_media_shape(ui, media, "sender, queued");
        ui.shot("pictures-sender-queued");
    }
    if (!status_becomes(ui, QStringLiteral("Файл доставлен в облако"))) return;
    ui.settle();
    if ((media = newest_media(ui))) {
        QQuickItem* row = ancestor_with(media, "messageIndex");
        f.check(row && !row->property("pending").toBool(), "the sent photo's row still shows as queued");
        check_media_shape(ui, media, "sender, sent");
    }
    ui.shot("pictures-sender-sent");

    const QString pdf = meet.filePath(kPdfName);
    {
        QFile out(pdf);
        f.check(out.open(QIODevice::WriteOnly) && out.write(QByteArray("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n") + QByteArray(3000, 'x')) > 0,
                "cannot write the PDF");
    }
    if (!pick_file(ui, pdf) || !status_becomes(ui, QStringLiteral("Файл доставлен в облако"))) return;
    ui.settle();
    ui.shot("pictures-sender-pdf");
    put(meet, "sender-done", "1");

    // The turned photo goes once the receiver is done with the others.
    take(ui, meet, "receiver-wants-turned", kLongWaitMs * 2);
    const QString turned = meet.filePath(kTurnedName);
    if (!f.check(write_turned_photo(f, turned), "cannot write the turned photo")) return;
    if (!pick_file(ui, turned) || !status_becomes(ui, QStringLiteral("Файл доставлен в облако"))) return;
    ui.settle();
    ui.shot("pictures-sender-turned");
    put(meet, "turned-sent", "1");
    take(ui, meet, "receiver-done", kLongWaitMs * 2);
    compare_safety_codes(ui, meet, "sender", "receiver");
}

QObject* viewer(WindowDriver& ui) { return ui.root()->property("mediaViewer").value<QObject*>(); }
bool viewer_open(WindowDriver& ui) {
    QObject* v = viewer(ui);
    return v && v->property("opened").toBool();
}

// Opens the newest photo of that name in the viewer and checks the viewer shows it in the shape
// `ratio`. Answers the viewer's image, or null.
QQuickItem* open_photo(WindowDriver& ui, const QString& what, const QString& name = kPhotoName,
                       double ratio = kPhotoRatio) {
    Findings& f = ui.findings();
    QQuickItem* media = newest_media(ui, name);
    if (!f.check(media != nullptr, what + ": the photo's row is gone")) return nullptr;
    ui.click_shown(media, ui.timeline());
    QQuickItem* image = nullptr;
    const bool opened = ui.until(
        [&] {
            image = find_item(ui.window(), QStringLiteral("viewerImage"));
            return viewer_open(ui) && image && image->property("status").toInt() == 1;
        },
        kLongWaitMs);
    if (!f.check(opened, what + ": the viewer did not show the photo: " + ui.backend()->property("status").toString()))
        return nullptr;
    ui.settle();
    QObject* backend = ui.backend();
    f.check(backend->property("media_viewer_source").toString().startsWith("file:"), what + ": the viewer shows no file");
    f.check(backend->property("media_viewer_kind").toString() == "image", what + ": the viewer's kind is not image");
    QQuickItem* title = find_item(ui.window(), QStringLiteral("viewerTitle"));
    f.check(title && text_of(title) == name, what + ": the viewer's title is " + (title ? text_of(title) : "missing"));
    const double pw = image->property("paintedWidth").toDouble(), ph = image->property("paintedHeight").toDouble();
    f.check(ph > 0 && std::abs(pw / ph - ratio) < 0.01,
            what + QStringLiteral(": the viewer paints the photo %1x%2").arg(pw).arg(ph));
    ui.check_window(what);
    return image;
}

bool near_colour(QColor seen, const QColor& wanted) {
    return std::abs(seen.red() - wanted.red()) < 40 && std::abs(seen.green() - wanted.green()) < 40 &&
           std::abs(seen.blue() - wanted.blue()) < 40;
}

// What a person sees of the turned photo in the viewer: upright, its band down the right side.
void check_upright(WindowDriver& ui, QQuickItem* image, const QString& what) {
    Findings& f = ui.findings();
    const QRectF box = scene_rect(image);
    const double pw = image->property("paintedWidth").toDouble(), ph = image->property("paintedHeight").toDouble();
    const QRectF painted(box.x() + (box.width() - pw) / 2, box.y() + (box.height() - ph) / 2, pw, ph);
    const QImage screen = ui.window()->grabWindow();
    const double scale = screen.width() / double(ui.window()->width());
    const auto at = [&](double fx, double fy) {
        return screen.pixelColor(QPointF((painted.x() + fx * pw) * scale, (painted.y() + fy * ph) * scale).toPoint());
    };
    struct Probe {
        double fx, fy;
        const QColor& colour;
        const char* where;
    };
    const Probe probes[] = {{0.9, 0.5, kBandColour, "the right side"},
                            {0.5, 0.1, kFieldColour, "the top"},
                            {0.1, 0.5, kFieldColour, "the left side"},
                            {0.5, 0.9, kFieldColour, "the bottom"}};
    for (const Probe& probe : probes) {
        const QColor seen = at(probe.fx, probe.fy);
        f.check(near_colour(seen, probe.colour),
                what + QStringLiteral(": %1 of the photo shows %2, not %3 (the photo is not upright)")
                           .arg(QString::fromLatin1(probe.where), seen.name(), probe.colour.name()));
    }
}

void close_viewer(WindowDriver& ui, const QString& what) {
    ui.click(find_item(ui.window(), QStringLiteral("viewerClose")));
    ui.findings().check(ui.until([&] { return !viewer_open(ui); }, 5000) &&
                            !ui.backend()->property("media_viewer_open").toBool(),
                        what + ": the viewer did not close");
    ui.settle();
}

void run_receiver(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!activate(ui, take(ui, meet, "invite-receiver", 10000), QStringLiteral("Борис"))) return;
    put(meet, "receiver-device", backend->property("device_id").toString().toUtf8());
    if (!open_their_chat(ui, "sender", kLongWaitMs * 2)) return;
    if (!f.check(ui.until([&] { return !backend->property("selected_title").toString().isEmpty(); }, 5000),
                 "the chat did not open"))
        return;
    ui.settle();

    QQuickItem* media = nullptr;
    if (!f.check(ui.until([&] { return (media = newest_media(ui)) != nullptr; }, kLongWaitMs * 2),
                 "the photo's preview never showed"))
        return;
    ui.settle();
    check_media_shape(ui, newest_media(ui), "receiver, row");
    ui.shot("pictures-receiver-row");

    const int before = blob_downloads(f);
    open_photo(ui, "receiver, viewer");
    ui.shot("pictures-receiver-viewer");
    const int after = blob_downloads(f);
    f.check(after - before == 1, QStringLiteral("opening the photo downloaded %1 times").arg(after - before));
    close_viewer(ui, "receiver, viewer");
    // Again: the cached copy, with no download.
    open_photo(ui, "receiver, second open");
    f.check(blob_downloads(f) == after, "the second open downloaded again");
    close_viewer(ui, "receiver, second open");

    // A PDF opens the save dialog, never the viewer.
    take(ui, meet, "sender-done", kLongWaitMs * 2);
    QQuickItem* tile = nullptr;
    ui.until(
        [&] {
            for (QQuickItem* t : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "fileAttachment" && shown(i); }))
                if (t->property("fileName").toString() == kPdfName) tile = t;
            return tile != nullptr;
        },
        kLongWaitMs);
    if (f.check(tile != nullptr, "the PDF's tile never showed")) {
        ui.settle();
        ui.shot("pictures-receiver-pdf");
        const int downloads = blob_downloads(f);
        // The file name's tool tip shows first; the dialog then opens under it.
        QQuickItem* action = tile->findChild<QQuickItem*>("fileAction");
        ui.hover(action);
        f.check(ui.until(
                    [&] {
                        for (QObject* tip : shown_tool_tips(ui.root()))
                            if (tip->property("text").toString() == kPdfName) return true;
                        return false;
                    },
                    5000),
                "the PDF's tile shows no tool tip with its name");
        ui.click_shown(action, ui.timeline());
        QObject* saver = nullptr;
        ui.until(
            [&] {
                for (QObject* o : ui.root()->findChildren<QObject*>())
                    if (o->inherits("QQuickFileDialog") && o->property("fileMode").toInt() == 2 && o->property("visible").toBool())
                        saver = o;
                return saver != nullptr;
            },
            5000);
        ui.settle();
        f.check(saver != nullptr, "the PDF's tile opened no save dialog");
        f.check(!viewer_open(ui) && !backend->property("media_viewer_open").toBool(), "the PDF opened the viewer");
        f.check(blob_downloads(f) == downloads, "the PDF's tile downloaded before anything was chosen");
        ui.shot("pictures-receiver-pdf-save");
        check_tool_tips(f, ui.root());
        if (saver) save_under_another_name(ui, meet, saver, tile);
    }

    // The photo stored on its side: its preview keeps the stored shape, the viewer turns it.
    put(meet, "receiver-wants-turned", "1");
    take(ui, meet, "turned-sent", kLongWaitMs * 2);
    QQuickItem* turned = nullptr;
    if (f.check(ui.until([&] { return (turned = newest_media(ui, kTurnedName)) != nullptr; }, kLongWaitMs),
                "the turned photo's preview never showed")) {
        ui.settle();
        ui.shot("pictures-receiver-turned-row");
        if (QQuickItem* image = open_photo(ui, "receiver, turned photo", kTurnedName, 3.0 / 4.0)) {
            check_upright(ui, image, "receiver, turned photo");
            ui.shot("pictures-receiver-turned-viewer");
            // And in the smallest window.
            ui.resize(780, 520);
            check_upright(ui, image, "receiver, turned photo at 780x520");
            ui.shot("pictures-receiver-turned-viewer-compact");
        }
        close_viewer(ui, "receiver, turned photo");
    }
    const QString code = check_safety_code(ui, "receiver");
    put(meet, "safety-receiver", code.toUtf8());
    put(meet, "receiver-done", "1");
    const QByteArray other = take(ui, meet, "safety-sender", kLongWaitMs * 2);
    f.check(other == code.toUtf8(), "the sender's window shows the safety code " + QString::fromUtf8(other) + ", this one " + code);
}

QQuickItem* shown_named(WindowDriver& ui, const QString& name) {
    QQuickItem* found = nullptr;
    for (QQuickItem* i : find_items(ui.window(), [&](QQuickItem* i) { return i->objectName() == name; }))
        if (shown(i)) found = i;
    return found;
}

QQuickItem* shown_row(WindowDriver& ui, const QString& name) {
    for (QQuickItem* row : find_items(ui.window(), [](QQuickItem* i) {
             return i->objectName().startsWith("fileDialogDelegate") && shown(i);
         }))
        if (row->property("fileName").toString() == name) return row;
    return nullptr;
}

bool press_save(WindowDriver& ui) {
    QQuickItem* save_button = nullptr;
    for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) {
             return i->inherits("QQuickAbstractButton") && i->property("text").toString() == "Сохранить" && shown(i);
         }))
        save_button = i;
    if (!ui.findings().check(save_button != nullptr, "the save dialog shows no Сохранить button")) return false;
    ui.findings().check(save_button->isEnabled(), "the save button is disabled with a name in the field");
    ui.click(save_button);
    return true;
}

// Opens a folder of the list by a double click on its row.
bool open_folder(WindowDriver& ui, QObject* saver, const QDir& home, const QString& name) {
    QQuickItem* folder_row = nullptr;
    ui.until([&] { return (folder_row = shown_row(ui, name)) != nullptr; }, 10000);
    if (!ui.findings().check(folder_row != nullptr, "the save dialog does not list the folder " + name)) return false;
    QTest::mouseDClick(ui.window(), Qt::LeftButton, Qt::NoModifier,
                       folder_row->mapToScene(QPointF(folder_row->width() / 2, folder_row->height() / 2)).toPoint());
    ui.settle();
    return ui.findings().check(saver->property("currentFolder").toUrl() == QUrl::fromLocalFile(home.filePath(name)),
                               "a double click on a folder did not open it: " + saver->property("currentFolder").toString());
}

// The save dialog as a person uses it, its folder changing meanwhile: a folder opened and left
// again, a name typed, the button; a full path typed into the name field and the button; a
// folder opened by a double click, Enter. Each file lands where the person said, whole, and the
// window says so.
void save_under_another_name(WindowDriver& ui, const QDir& meet, QObject* saver, QQuickItem* tile) {
    Findings& f = ui.findings();
    QDir home(meet.filePath("receiver-saves"));
    home.mkpath("Документы");
    saver->setProperty("currentFolder", QUrl::fromLocalFile(home.path()));
    ui.settle();
    if (!open_folder(ui, saver, home, "Документы")) return;
    QQuickItem* name_field = shown_named(ui, "fileNameTextField");
    if (!f.check(name_field != nullptr, "the save dialog shows no file name field")) return;
    ui.click(name_field);
    ui.key(Qt::Key_A, Qt::ControlModifier);
    ui.type(QStringLiteral("копия отчёта.pdf"));
    ui.settle();
    // Up again: the folder left is chosen in the list, the typed name stays.
    QQuickItem* up = nullptr;
    for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) { return i->property("upButton").isValid() && shown(i); }))
        up = i->property("upButton").value<QQuickItem*>();
    if (!f.check(up != nullptr, "the save dialog shows no up button")) return;
    ui.click(up);
    ui.settle();
    f.check(saver->property("currentFolder").toUrl() == QUrl::fromLocalFile(home.path()), "the up button did not go up");
    f.check(name_field->property("text").toString() == "копия отчёта.pdf",
            "going up replaced the typed name by \"" + name_field->property("text").toString() + "\"");
    // A file appears in the folder shown, as a download makes one: the list changes under the
    // dialog, and the button still saves into the folder shown under the typed name.
    {
        QFile other(home.filePath("загрузка.txt"));
        f.check(other.open(QIODevice::WriteOnly) && other.write("x") == 1, "cannot write a file into the save folder");
    }
    f.check(ui.until([&] { return shown_row(ui, "загрузка.txt") != nullptr; }, 10000), "the save dialog never listed the new file");
    ui.settle();
    ui.shot("pictures-receiver-save-named");
    f.check(name_field->property("text").toString() == "копия отчёта.pdf",
            "a new file in the folder replaced the typed name by \"" + name_field->property("text").toString() + "\"");
    ui.click(name_field);
    ui.key(Qt::Key_Return);
    ui.check_outcome("the PDF saved by Enter under a typed name", QStringLiteral("Файл сохранён"), kLongWaitMs);
    ui.shot("pictures-receiver-saved");
    QFile original(meet.filePath(kPdfName));
    original.open(QIODevice::ReadOnly);
    const QByteArray sent = original.readAll();
    const auto holds_sent = [&](const QString& path) {
        QFile copy(path);
        return ui.until([&] { return QFile::exists(path); }, 5000) && copy.open(QIODevice::ReadOnly) && copy.readAll() == sent;
    };
    f.check(holds_sent(home.filePath("копия отчёта.pdf")), "Enter did not save the PDF under the typed name");
    f.check(!QFile::exists(home.filePath("Документы/копия отчёта.pdf")), "the PDF went into the folder that was left");

    // A full path typed into the name field, saved by the button.
    ui.settle();
    ui.click_shown(tile->findChild<QQuickItem*>("fileAction"), ui.timeline());
    ui.until([&] { return saver->property("visible").toBool(); }, 5000);
    ui.settle();
    name_field = shown_named(ui, "fileNameTextField");
    if (!f.check(name_field != nullptr, "the save dialog did not open again")) return;
    f.check(name_field->property("text").toString() == kPdfName,
            "the second save proposes \"" + name_field->property("text").toString() + "\"");
    const QString full = home.filePath("Документы/полный путь.pdf");
    ui.click(name_field);
    ui.key(Qt::Key_A, Qt::ControlModifier);
    ui.type(full);
    ui.settle();
    f.check(name_field->property("text").toString() == full, "typing a full path changed it to \"" +
                                                                 name_field->property("text").toString() + "\"");
    if (!press_save(ui)) return;
    ui.check_outcome("the PDF saved to a typed full path", QStringLiteral("Файл сохранён"), kLongWaitMs);
    f.check(holds_sent(full), "the PDF was not saved to the typed full path");

    // A folder opened by a double click (a file in it renamed meanwhile), and a folder opened
    // and left again: the button saves the proposed name into the folder shown.
    struct Round {
        const char* what;
        bool up;
        QString into;
    };
    for (const Round& r : {Round{"a folder opened by a double click", false, home.filePath(QStringLiteral("Документы/") + kPdfName)},
                           Round{"a folder opened and left", true, home.filePath(kPdfName)}}) {
        const QString what = QString::fromUtf8(r.what);
        ui.settle();
        ui.click_shown(tile->findChild<QQuickItem*>("fileAction"), ui.timeline());
        ui.until([&] { return saver->property("visible").toBool(); }, 5000);
        ui.settle();
        saver->setProperty("currentFolder", QUrl::fromLocalFile(home.path()));
        ui.settle();
        if (!open_folder(ui, saver, home, "Документы")) return;
        if (r.up) {
            ui.click(up);
            ui.settle();
            f.check(saver->property("currentFolder").toUrl() == QUrl::fromLocalFile(home.path()), what + ": the up button did not go up");
        } else {
            f.check(QFile::rename(home.filePath("Документы/полный путь.pdf"), home.filePath("Документы/переименован.pdf")),
                    what + ": cannot rename a file in the folder opened");
            f.check(ui.until([&] { return shown_row(ui, "переименован.pdf") != nullptr; }, 10000),
                    what + ": the save dialog never listed the renamed file");
        }
        ui.settle();
        name_field = shown_named(ui, "fileNameTextField");
        if (!f.check(name_field != nullptr, what + ": the save dialog shows no name field")) return;
        f.check(name_field->property("text").toString() == kPdfName,
                what + ": the save proposes \"" + name_field->property("text").toString() + "\"");
        if (!press_save(ui)) return;
        ui.check_outcome(what + ": the PDF saved by the button", QStringLiteral("Файл сохранён"), kLongWaitMs);
        f.check(holds_sent(r.into), what + ": the button did not save the PDF into " + r.into);
        f.check(!saver->property("visible").toBool(), what + ": the save dialog stays open after saving");
        if (saver->property("visible").toBool()) QMetaObject::invokeMethod(saver, "close");
    }
}

}  // namespace

void run_pictures_scenario(WindowDriver& ui, const QString& role, const QDir& meet) {
    ui.findings().context(role);
    if (role == "sender") run_sender(ui, meet);
    else run_receiver(ui, meet);
}

}  // namespace quoralin::testing
