/*
 * Checks that the conversation list of a StoreContext stays ordered by updatedAt, newest first,
 * while conversations are inserted, updated, renamed, removed or destroyed. The tests change the
 * conversations or the context and read the resulting rows back from the model; the one thing they
 * set on the model is whether its order is held. A QAbstractItemModelTester is attached in the
 * fixture, so a wrong change signal fails a test even when the final rows are right.
 */
#include "StoreTestSupport.h"

#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <algorithm>
#include <memory>

namespace {

// A fixed base time, so that the offsets given to add and setUpdatedAt alone decide the order.
const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

class ConversationListModelTest : public StoreTest {
protected:
    // The model comes from the context and the tester attaches to the model, so they are made in
    // that order. If the open fails, the ASSERT ends SetUp and the test body is not run.
    void SetUp() override
    {
        context = std::make_unique<StoreContext>();
        context->setAutosaveDelay(60'000);
        ASSERT_TRUE(context->open(storePath()));
        model = context->conversations();
        tester =
            std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    // The date is set before the insert, so the row goes straight to its place and causes no move.
    // The context takes part in the object's life from then on; callers keep the pointer just to
    // change or remove it.
    Conversation* add(const QString& title, qint64 updatedOffsetMs)
    {
        auto* conversation = new Conversation(title);
        conversation->setUpdatedAt(t0.addMSecs(updatedOffsetMs));
        context->insert(conversation);
        return conversation;
    }

    QStringList titles() const
    {
        QStringList result;
        for (int row = 0; row < model->rowCount(); ++row)
            result << model->data(model->index(row), ConversationListModel::TitleRole).toString();
        return result;
    }

    // Members are destroyed in reverse order, so the tester goes before the context that provides
    // the model it watches.
    std::unique_ptr<StoreContext> context;
    ConversationListModel* model = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ConversationListModelTest, RowsAreNewestUpdatedFirstWithTheirRoles)
{
    Conversation* middle = add(QStringLiteral("middle"), 10);
    add(QStringLiteral("old"), 0);
    add(QStringLiteral("new"), 20);
    EXPECT_EQ(titles(), (QStringList{"new", "middle", "old"}));

    const QModelIndex row = model->index(1);
    EXPECT_EQ(model->data(row, ConversationListModel::ConversationRole).value<Conversation*>(), middle);
    EXPECT_EQ(model->data(row, ConversationListModel::IdRole).toUuid(), middle->id());
    EXPECT_EQ(model->data(row, ConversationListModel::UpdatedAtRole).toDateTime(), t0.addMSecs(10));
    EXPECT_EQ(model->roleNames().value(ConversationListModel::ConversationRole), QByteArray("conversation"));
    EXPECT_EQ(model->conversationAt(1), middle);
    EXPECT_EQ(model->count(), 3);
}

TEST_F(ConversationListModelTest, AnUpdatedConversationMovesAndATitleChangeUpdatesItsRow)
{
    Conversation* old = add(QStringLiteral("old"), 0);
    add(QStringLiteral("middle"), 10);
    add(QStringLiteral("new"), 20);
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

    // At 30 the conversation is newer than the other two and goes from the last row to the first
    // in a single move.
    old->setUpdatedAt(t0.addMSecs(30));
    EXPECT_EQ(titles(), (QStringList{"old", "new", "middle"}));
    EXPECT_EQ(moved.count(), 1);

    old->setUpdatedAt(t0.addMSecs(15));  // back between the others
    EXPECT_EQ(titles(), (QStringList{"new", "old", "middle"}));

    // Drops the signals of the date changes above, so that the one counted next belongs to the
    // title.
    changed.clear();
    old->setTitle(QStringLiteral("renamed"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(titles(), (QStringList{"new", "renamed", "middle"}));
}

TEST_F(ConversationListModelTest, StaysSortedThroughRandomInsertsDeletesAndUpdates)
{
    // The fixed seed repeats the same sequence on each run, so the step printed by a failure can
    // be reached again.
    QRandomGenerator random(1234);
    QList<Conversation*> live;
    for (int step = 0; step < 300; ++step) {
        // With no conversation left there is nothing to remove or update, so the step must be an
        // insert.
        const int action = live.isEmpty() ? 0 : random.bounded(3);
        if (action == 0) {
            live << add(QStringLiteral("c%1").arg(step), random.bounded(50));
        } else if (action == 1) {
            Conversation* doomed = live.takeAt(random.bounded(int(live.size())));
            context->remove(doomed);
        } else {
            live.at(random.bounded(int(live.size())))->setUpdatedAt(t0.addMSecs(random.bounded(50)));
        }
        ASSERT_EQ(model->rowCount(), live.size()) << step;
        // Offsets are drawn from 0 to 49 over 300 steps, so equal dates occur. Neighbours may
        // therefore be equal, and the order among equals is left open.
        for (int row = 1; row < model->rowCount(); ++row)
            ASSERT_GE(model->conversationAt(row - 1)->updatedAt(), model->conversationAt(row)->updatedAt()) << step;
        for (Conversation* conversation : std::as_const(live))
            ASSERT_GE(model->indexOf(conversation), 0) << step;
    }
}

// While the order is held, updated conversations keep their rows (their dates still change);
// released, the rows out of place move to their places.
TEST_F(ConversationListModelTest, AHeldOrderKeepsTheRowsUntilReleased)
{
    Conversation* old = add(QStringLiteral("old"), 0);
    Conversation* middle = add(QStringLiteral("middle"), 10);
    add(QStringLiteral("new"), 20);
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy held(model, &ConversationListModel::orderHeldChanged);

    model->setOrderHeld(true);
    EXPECT_TRUE(model->isOrderHeld());
    old->setUpdatedAt(t0.addMSecs(30));
    middle->setUpdatedAt(t0.addMSecs(40));
    EXPECT_EQ(titles(), (QStringList{"new", "middle", "old"}));
    EXPECT_EQ(moved.count(), 0);
    ASSERT_EQ(changed.count(), 2);
    // The row is still 2, although the new date of 30 would put this conversation first if the
    // order were not held.
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(model->data(model->index(2), ConversationListModel::UpdatedAtRole).toDateTime(), t0.addMSecs(30));
    // A conversation made meanwhile goes in before the rows it is newer than.
    add(QStringLiteral("newest"), 50);
    EXPECT_EQ(titles(), (QStringList{"newest", "new", "middle", "old"}));

    model->setOrderHeld(false);
    // The dates are now 50, 40, 30 and 20. Both middle and old have to pass new, which makes the
    // two moves counted below.
    EXPECT_EQ(titles(), (QStringList{"newest", "middle", "old", "new"}));
    EXPECT_EQ(moved.count(), 2);
    // One signal for holding the order and one for releasing it.
    EXPECT_EQ(held.count(), 2);
    // Released, updates move rows again.
    old->setUpdatedAt(t0.addMSecs(60));
    EXPECT_EQ(titles(), (QStringList{"old", "newest", "middle", "new"}));
}

TEST_F(ConversationListModelTest, IsSortedAfterEveryReleaseThroughRandomChangesWhileHeld)
{
    QRandomGenerator random(99);
    QList<Conversation*> live;
    for (int step = 0; step < 400; ++step) {
        // Values 3 and 4 both lead to an update, so updates are twice as likely as an insert, a
        // removal or a switch of the hold.
        const int action = live.isEmpty() ? 0 : random.bounded(5);
        if (action == 0)
            live << add(QStringLiteral("c%1").arg(step), random.bounded(50));
        else if (action == 1)
            context->remove(live.takeAt(random.bounded(int(live.size()))));
        else if (action == 2)
            model->setOrderHeld(!model->isOrderHeld());
        else
            live.at(random.bounded(int(live.size())))->setUpdatedAt(t0.addMSecs(random.bounded(50)));
        ASSERT_EQ(model->rowCount(), live.size()) << step;
        // Held rows may be out of order, so just their number is checked. The order is checked
        // again from the step that releases the hold.
        if (model->isOrderHeld())
            continue;
        for (int row = 1; row < model->rowCount(); ++row)
            ASSERT_GE(model->conversationAt(row - 1)->updatedAt(), model->conversationAt(row)->updatedAt()) << step;
    }
}

TEST_F(ConversationListModelTest, AConversationDestroyedDirectlyLeavesTheList)
{
    add(QStringLiteral("a"), 0);
    Conversation* doomed = add(QStringLiteral("b"), 10);
    const QUuid id = doomed->id();
    // The context is not told through remove, so the list and the lookup by id must both notice
    // the destruction themselves. The id was copied first because the object cannot be read
    // afterwards.
    delete doomed;
    EXPECT_EQ(titles(), QStringList{"a"});
    EXPECT_EQ(context->conversation(id), nullptr);
}

TEST_F(ConversationListModelTest, TheOrderIsTheSameAfterReopening)
{
    // Since 7 and 10 share no factor, the offsets are 0, 7, 4, 1, 8, 5, 2, 9, 6, 3: all different
    // and out of insertion order. No tie can make the comparison depend on chance.
    for (int i = 0; i < 10; ++i)
        add(QStringLiteral("c%1").arg(i), (i * 7) % 10);
    const QStringList before = titles();
    ASSERT_TRUE(context->save());
    // The tester must go before the context whose model it watches, and the context must be closed
    // so that the next one reads the file.
    tester.reset();
    context.reset();

    StoreContext reopened;
    ASSERT_TRUE(reopened.open(storePath()));
    QStringList after;
    for (Conversation* conversation : reopened.conversations()->conversations())
        after << conversation->title();
    EXPECT_EQ(after, before);
}

}  // namespace
