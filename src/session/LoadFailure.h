#pragma once

#include <QString>

#include <exception>

// Why the model could not be had, as the download-error screen says it: in plain words what
// happened (no network, the hub could not be reached, refused or failed, the disk is full, ...)
// and what to do, with the failure's own text kept as the details.
struct LoadFailure {
    QString summary;
    QString details;

    // For a failure of the download client (hub::HubError) by its kind; for any other (the
    // runtime could not read the model) a general sentence.
    static LoadFailure from(const std::exception& error);
};
