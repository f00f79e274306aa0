#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>

// A value of the whole process that one thread writes and any thread reads.
// Readers always get a copy, taken under the lock.
template <typename T>
class SharedValue {
public:
    T get() const
    {
        QMutexLocker locker(&m_lock);
        return m_value;
    }

    void set(const T& value)
    {
        QMutexLocker locker(&m_lock);
        m_value = value;
    }

private:
    mutable QMutex m_lock;
    T m_value {};
};

// The rental service client. For now it holds the session identity of the
// process: the service token, the signed-in user's name and the remaining
// play time. The host HTTP client reads the token for every host request.
class NetworkManager {
public:
    static SharedValue<QString> s_jwt;
    static SharedValue<QString> s_currentUserName;
    static SharedValue<int> s_remainingMinutes;
};
