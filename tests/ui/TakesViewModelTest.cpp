/*
 * Checks the take list model against real take folders in a temporary directory. The fixture
 * stores takes through AlternateTakeStore, and the tests pass the same folder to the model and
 * read back its list, error message and current take. The model learns of stored takes when it
 * reloads, so takes have to be captured before that call.
 */
#include <gtest/gtest.h>

#include "model/document/Arrangement.h"
#include "storage/AlternateTakeStore.h"
#include "support/TempDir.h"
#include "ui/TakesViewModel.h"

namespace qarn {
namespace {

class TakesViewModelTest : public ::testing::Test {
protected:
    // The random id gives each take its own directory, while the caller sets the creation time, so
    // takes can be stored in an order that differs from their age.
    AlternateTake capture(const std::string& name, double createdAt) {
        AlternateTake take;
        take.id = UUID::random();
        take.name = name;
        take.createdAt = Date(createdAt);
        take.origin = AlternateTake::TakeOrigin::manual;
        return AlternateTakeStore::capture(Arrangement(), dir.path(), take);
    }
    static std::vector<std::string> names(const std::vector<AlternateTake>& takes) {
        std::vector<std::string> out;
        for (const AlternateTake& take : takes) out.push_back(take.name);
        return out;
    }

    testing::TempDir dir;
    TakesViewModel model;
};

TEST_F(TakesViewModelTest, ReloadListsTheTakesOldestFirstAndEmptiesWithoutAFolder) {
    // Stored newest first: a list in storage order would read second, first and fail below.
    capture("second", 200);
    capture("first", 100);
    int published = 0;
    auto subscription = model.takes.subscribe([&](const std::vector<AlternateTake>&) { ++published; });
    model.reload(dir.path());
    EXPECT_EQ(names(model.takes.get()), (std::vector<std::string>{"first", "second"}));
    model.reload(std::nullopt);
    EXPECT_TRUE(model.takes.get().empty());
    EXPECT_EQ(published, 2);
    // A project without takes.
    testing::TempDir empty;
    model.reload(empty.path());
    EXPECT_TRUE(model.takes.get().empty());
}

TEST_F(TakesViewModelTest, AFailedDeletionKeepsTheListAndItsErrorOutlivesALaterSuccess) {
    const AlternateTake first = capture("first", 100);
    const AlternateTake second = capture("second", 200);
    model.reload(dir.path());
    model.currentTakeID.set(second.id);

    // Removing the directory behind the model makes the deletion fail on disk while the list still
    // shows the take.
    std::filesystem::remove_all(AlternateTakeStore::takeDirectory(first.id, dir.path()));
    model.deleteTake(first, dir.path());
    EXPECT_EQ(names(model.takes.get()), (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(model.errorMessage.get());
    const std::string failure = *model.errorMessage.get();
    EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;

    model.deleteTake(second, dir.path());
    // One success empties the list of two: the first take's folder was already gone, so the list
    // must come from the disk again, not from dropping one row.
    EXPECT_TRUE(model.takes.get().empty());
    EXPECT_FALSE(std::filesystem::exists(AlternateTakeStore::takeDirectory(second.id, dir.path())));
    EXPECT_EQ(model.errorMessage.get(), failure);
    EXPECT_EQ(model.currentTakeID.get(), second.id);  // the shell moves it, not the model
}

}  // namespace
}  // namespace qarn
