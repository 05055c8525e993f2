#pragma once

#include <QString>
#include <QStringList>

// The loader's whole flow, from options to the detached launch of the viewer.
int loader_main(int argc, char **argv);

// The flow once the application object exists: options, tag, cache,
// graphics mode, network, version check, download, launch. commandLine[0]
// is the program path; viewerArgs is what the viewer receives. Returns the
// exit code.
int loader_flow(const QString &programPath, const QStringList &commandLine,
                const QStringList &viewerArgs, int bits);
