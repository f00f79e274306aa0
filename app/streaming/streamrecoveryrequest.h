#pragma once

#include <QByteArray>
#include <QString>

// One request of the prompt child, as its parent writes it to the child's
// standard input: a JSON object with the dialog's texts, its busy and
// scrollable forms and, optionally, the logical position of its top-left
// corner.
struct StreamRecoveryRequest {
    QString title;
    QString message;
    QString acceptText;
    QString dismissText;
    bool busy = false;
    bool scrollable = false;
    // Both "x" and "y" are present; a value that is not a whole number in
    // the range of an int reads as 0.
    bool hasPosition = false;
    int x = 0;
    int y = 0;
};

// Reads the request from the bytes the child received: false when they hold
// no JSON object or an empty one (no request). Missing texts are empty,
// missing flags false.
bool parseStreamRecoveryRequest(const QByteArray& bytes, StreamRecoveryRequest* request);
