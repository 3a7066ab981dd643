// The active/standby decision: which load a takeover asks for, by the predecessor's heartbeat,
// and when the active steps down.

#include "registry/ActiveRole.h"

#include <QTest>

using TVL::ActiveRole;
using TVL::Heartbeat;

// Lets the type travel through the columns of a data table and QFETCH.
Q_DECLARE_METATYPE(std::optional<Heartbeat>)
Q_DECLARE_METATYPE(ActiveRole::Load)

namespace {

// In milliseconds: an active may go 3 s without proof before it steps down, and a takeover keeps
// the stored states up to 60 s after the predecessor's last heartbeat.
const ActiveRole::Settings Defaults { 3000, 60000 };
// An arbitrary moment; the tests give their times as offsets from it, so only differences matter.
const qint64 Start = 1'700'000'000'000;

} // namespace

class tst_ActiveRole : public QObject
{
    Q_OBJECT

private slots:
    void takeoverLoadFollowsTheGap_data();
    void takeoverLoadFollowsTheGap();
    void activeStepsDownPastTheCheckBound_data();
    void activeStepsDownPastTheCheckBound();
    void lostLockStepsDownOnce();
    void standbyIsNotRevivedByALateProof();
};

void tst_ActiveRole::takeoverLoadFollowsTheGap_data()
{
    QTest::addColumn<std::optional<Heartbeat>>("predecessor");
    QTest::addColumn<ActiveRole::Load>("load");
    // Fragments the record must contain, not its full wording, so the text around them may change.
    QTest::addColumn<QStringList>("recordHas");

    using Load = ActiveRole::Load;
    const QString a = QStringLiteral("tavelle-a");
    QTest::newRow("first lead ever")
        << std::optional<Heartbeat>() << Load::StartupRules
        << QStringList { QStringLiteral("no instance led"), QStringLiteral("start-up rules") };
    QTest::newRow("moments ago") << std::optional(Heartbeat { a, 1200 }) << Load::KeepStates
                                 << QStringList { a, QStringLiteral("1.2 s ago"),
                                        QStringLiteral("every stored state is kept") };
    // The bound itself still keeps the states; one millisecond more brings the start-up rules.
    // Both gaps print as 60.0 s, so the next row also asks for the words that tell them apart.
    QTest::newRow("exactly the bound") << std::optional(Heartbeat { a, 60000 }) << Load::KeepStates
                                       << QStringList { a, QStringLiteral("60.0 s ago") };
    QTest::newRow("just past the bound")
        << std::optional(Heartbeat { a, 60001 }) << Load::StartupRules
        << QStringList { a, QStringLiteral("60.0 s ago"),
               QStringLiteral("past the bound of 60.0 s"), QStringLiteral("start-up rules") };
    QTest::newRow("a day") << std::optional(Heartbeat { a, 86'400'000 }) << Load::StartupRules
                           << QStringList { QStringLiteral("86400.0 s ago") };
}

void tst_ActiveRole::takeoverLoadFollowsTheGap()
{
    QFETCH(std::optional<Heartbeat>, predecessor);
    QFETCH(ActiveRole::Load, load);
    QFETCH(QStringList, recordHas);

    ActiveRole role(Defaults);
    QVERIFY(!role.isActive());
    const ActiveRole::Takeover takeover = role.take(predecessor, Start);
    QVERIFY(role.isActive());
    QCOMPARE(takeover.load, load);
    for (const QString &part : recordHas)
        QVERIFY2(takeover.record.contains(part), qPrintable(takeover.record));
}

void tst_ActiveRole::activeStepsDownPastTheCheckBound_data()
{
    QTest::addColumn<QList<qint64>>("proofs");
    QTest::addColumn<qint64>("checkAt");
    QTest::addColumn<bool>("stepsDown");

    // Taking the role counts as the first proof: 3000 ms later the instance is still active, at
    // 3001 it is not.
    QTest::newRow("taken, then silent to the bound") << QList<qint64>() << qint64(3000) << false;
    QTest::newRow("taken, then silent past the bound") << QList<qint64>() << qint64(3001) << true;
    // The check comes 6500 ms after the taking but only 2500 ms after the last proof, so it passes
    // only if each proof restarts the bound.
    QTest::newRow("proved every second")
        << QList<qint64> { 1000, 2000, 3000, 4000 } << qint64(6500) << false;
    // The last proof was at 2000, which makes 5001 the first millisecond past the bound.
    QTest::newRow("proofs stop") << QList<qint64> { 1000, 2000 } << qint64(5001) << true;
}

void tst_ActiveRole::activeStepsDownPastTheCheckBound()
{
    QFETCH(QList<qint64>, proofs);
    QFETCH(qint64, checkAt);
    QFETCH(bool, stepsDown);

    ActiveRole role(Defaults);
    role.take(std::nullopt, Start);
    for (qint64 at : proofs) {
        // Checked before each proof is given, so a step-down that came too early cannot go
        // unnoticed.
        QVERIFY(!role.expire(Start + at));
        role.proved(Start + at);
    }
    const std::optional<QString> record = role.expire(Start + checkAt);
    // A record comes back exactly when the role is given up; the two must not disagree.
    QCOMPARE(record.has_value(), stepsDown);
    QCOMPARE(role.isActive(), !stepsDown);
    if (record)
        QVERIFY2(record->contains(QStringLiteral("past the bound of 3.0 s")), qPrintable(*record));
    // Once down, the clock alone never steps down again.
    if (stepsDown)
        QVERIFY(!role.expire(Start + checkAt + 10000));
}

void tst_ActiveRole::lostLockStepsDownOnce()
{
    ActiveRole role(Defaults);
    // A standby has nothing to lose, so no record is made.
    QVERIFY(!role.lost(QStringLiteral("server closed the connection")));
    role.take(std::nullopt, Start);
    const std::optional<QString> record = role.lost(QStringLiteral("server closed the connection"));
    QVERIFY(record);
    QVERIFY2(
        record->contains(QStringLiteral("(server closed the connection)")), qPrintable(*record));
    QVERIFY(!role.isActive());
    // The first loss already ended the role; a second report must not produce another record.
    QVERIFY(!role.lost(QStringLiteral("again")));
}

void tst_ActiveRole::standbyIsNotRevivedByALateProof()
{
    // A heartbeat that was waiting when the bound passed may still come back; the lock it
    // proved is being let go, so it must not make the instance active again.
    ActiveRole role(Defaults);
    role.take(std::nullopt, Start);
    QVERIFY(role.expire(Start + 5000));
    role.proved(Start + 5100);
    QVERIFY(!role.isActive());
    // Taken again, the bound counts from the new taking, not from the late proof.
    role.take(std::nullopt, Start + 9000);
    // 3000 ms after the new taking. Counted from the late proof at 5100, the bound would have run
    // out at 8100 and this check would fail.
    QVERIFY(!role.expire(Start + 12000));
    QVERIFY(role.expire(Start + 12001));
}

QTEST_GUILESS_MAIN(tst_ActiveRole)
#include "tst_activerole.moc"
