/*
 * Runs the application and ends the process with its code; an exception that escapes run_app is
 * logged and turned into kFatalExitCode.
 */
#include <QtQml/qqmlextensionplugin.h>

#include "quoralin/platform/fatal.hpp"
#include "quoralin/app/startup.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

int run(int argc, char** argv) {
    try {
        return quoralin::app::run_app(argc, argv);
    } catch (...) {
        quoralin::platform::log_panic(quoralin::platform::describe_exception(std::current_exception()));
        return quoralin::platform::kFatalExitCode;
    }
}

}  // namespace

int main(int argc, char** argv) { quoralin::app::end_process(run(argc, argv)); }
