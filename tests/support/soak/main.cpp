// tavelle-soak: the load of scripts/soak.sh. Drives a running service on loopback for the time
// given, then prints what it sent and received on one line and exits.

#include "SoakLoad.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Steady mixed load on a Tavelle service on loopback.");
    parser.addHelpOption();
    parser.addOption({ "port", "The service's UDP and TCP port.", "port" });
    parser.addOption({ "seconds", "How long the load runs.", "seconds" });
    parser.addOption({ "radios", "Radios in the fleet (default 2000).", "count", "2000" });
    parser.process(application);

    SoakLoad::Options options;
    bool portOk = false, secondsOk = false, radiosOk = false;
    // A missing option yields an empty string, which the conversions report as failed, so the
    // flags catch absent and malformed values alike.
    options.port = quint16(parser.value("port").toUInt(&portOk));
    options.seconds = parser.value("seconds").toInt(&secondsOk);
    options.radios = parser.value("radios").toInt(&radiosOk);
    if (!portOk || options.port == 0 || !secondsOk || options.seconds <= 0 || !radiosOk
        || options.radios <= 0) {
        std::fprintf(stderr, "tavelle-soak: --port and --seconds are required, all positive\n");
        return 2;
    }

    // Created after the application object, whose event loop its timer and sockets need, and
    // destroyed before it.
    SoakLoad load(options);
    // Runs inside the last tick, after the final replies were counted, so the line printed holds
    // the complete totals. quit() then ends exec() with 0, as against 2 for bad arguments.
    QObject::connect(&load, &SoakLoad::finished, &application, [&] {
        std::printf("load: %s\n", qPrintable(load.summary()));
        application.quit();
    });
    load.start();
    return application.exec();
}
