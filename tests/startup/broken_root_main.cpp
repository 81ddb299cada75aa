// The real start-up code with a root view that cannot be created.
#include <QtQml/qqmlextensionplugin.h>

#include "quoralin/app/startup.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

int main(int argc, char** argv) {
    return quoralin::app::run_app(argc, argv, QUrl(QStringLiteral("qrc:/quoralin-test/Broken.qml")));
}
