#pragma once
// The notification server stand-in (scripts/fake-notifications) on a bus of its own, and what it was asked.
#include "kit/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <vector>

namespace morvaglint::app::ui::test {

// Lets queued bus messages arrive until `done` holds or 5 s pass.
template <typename Done> bool waitFor(Done done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Stops, with its bus, when this goes.
class FakeNotificationServer {
public:
    explicit FakeNotificationServer(const app::test::TempDir& dir, const QStringList& capabilities = {}) {
        process_.setProgram(QStringLiteral(MORVAGLINT_TEST_SOURCE_DIR "/scripts/fake-notifications"));
        process_.setArguments(QStringList{QString::fromStdString(dir.path().string())} + capabilities);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (process_.waitForStarted() && process_.waitForReadyRead(10000)) {
            QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith("DBUS_SESSION_BUS_ADDRESS=")) address_ = line.section('=', 1);
        }
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readCalls(); });
    }
    ~FakeNotificationServer() {
        process_.disconnect();
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(1000);
    }
    const QString& address() const { return address_; }

    // Every call received so far, in order, each as the server printed it.
    const std::vector<QJsonObject>& calls() const { return calls_; }
    std::vector<QJsonObject> calls(const QString& name) const {
        std::vector<QJsonObject> out;
        for (const QJsonObject& call : calls_)
            if (call["call"].toString() == name) out.push_back(call);
        return out;
    }
    // Waits until `count` calls of that name have come.
    bool waitForCalls(const QString& name, size_t count) {
        return waitFor([&] { return calls(name).size() >= count; });
    }

    void invoke(int id, const QString& key) { command(QStringLiteral("invoke %1 %2").arg(id).arg(key)); }
    void closed(int id, int reason) { command(QStringLiteral("closed %1 %2").arg(id).arg(reason)); }
    void setFailing(bool on) { command(on ? QStringLiteral("fail on") : QStringLiteral("fail off")); }

private:
    // Returns once the server has carried the command out, so what follows it on the bus comes after it.
    void command(const QString& line) {
        size_t done = calls(QStringLiteral("done")).size();
        process_.write((line + '\n').toUtf8());
        process_.waitForBytesWritten(1000);
        waitForCalls(QStringLiteral("done"), done + 1);
    }
    void readCalls() {
        while (process_.canReadLine()) {
            QJsonDocument call = QJsonDocument::fromJson(process_.readLine());
            if (call.isObject()) calls_.push_back(call.object());
        }
    }

    QProcess process_;
    QString address_;
    std::vector<QJsonObject> calls_;
};

} // namespace morvaglint::app::ui::test
