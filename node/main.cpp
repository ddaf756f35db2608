#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HeadlessNode.h"
#include "NodeMainDialog.h"
#include "NodeOptions.h"

namespace {

int RunWindow(int argc, char* argv[], const NodeOptions& options) {
    QApplication app(argc, argv);
    // The window is the program: it ends when the modal loop ends.
    NodeMainDialog dialog;
    dialog.AllowDrivers(options.allowed);
    dialog.exec();
    return 0;
}

int RunHeadless(int argc, char* argv[], const NodeOptions& options) {
    // No display is needed or looked for: a core application only.
    QCoreApplication app(argc, argv);
    HeadlessNode node(stdout, stderr);
    node.AllowOnly(options.allowed);
    return node.Run(options.address, options.port);
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* allowVariable = std::getenv(NodeOptions::kAllowVariable);
    const NodeOptions options = NodeOptions::Parse(std::vector<std::string>(argv + 1, argv + argc),
                                                   allowVariable != nullptr ? allowVariable : "");
    switch (options.mode) {
        case NodeOptions::Mode::Window:
            return RunWindow(argc, argv, options);
        case NodeOptions::Mode::Headless:
            return RunHeadless(argc, argv, options);
        case NodeOptions::Mode::Help:
            std::fputs(NodeOptions::Usage().c_str(), stdout);
            return 0;
        case NodeOptions::Mode::Version:
            std::fputs(NodeOptions::Version().c_str(), stdout);
            return 0;
        case NodeOptions::Mode::Invalid:
            break;
    }
    std::fprintf(stderr, "Morquin: %s\nTry 'Morquin --help' for more information.\n",
                 options.error.c_str());
    return NodeOptions::kUsageExitStatus;
}
