#include <gtest/gtest.h>

#include "foundation/core/likely_cast.h"

namespace brn {
namespace {

// A small hierarchy with the shapes the engine's managers have: a class
// reached through a second base, and a class that is both the usual one
// and the one asked for.
struct Base {
  virtual ~Base() = default;
};
struct Other {
  virtual ~Other() = default;
};
struct Usual : Base {};
struct Wanted : Base {};
struct WantedFromUsual : Usual, Other {};
struct UsualAndWanted : Usual, Wanted {};
struct MoreWanted : Wanted, Other {};

// Each cast answers what dynamic_cast answers, whichever class it meets.
TEST(LikelyCast, AnswersAsDynamicCastForEveryClass) {
  Usual usual;
  Wanted wanted;
  WantedFromUsual fromUsual;
  UsualAndWanted both;
  MoreWanted more;
  Base* const objects[] = {nullptr,
                           &usual,
                           &wanted,
                           static_cast<Usual*>(&fromUsual),
                           static_cast<Usual*>(&both),
                           static_cast<Wanted*>(&both),
                           &more};
  for (size_t i = 0; i < std::size(objects); ++i) {
    Base* object = objects[i];
    EXPECT_EQ((LikelyCast<Usual>(object)), dynamic_cast<Usual*>(object)) << i;
    EXPECT_EQ((LikelyCast<Wanted, MoreWanted>(object)), dynamic_cast<Wanted*>(object)) << i;
    EXPECT_EQ((LikelyCast<Other, MoreWanted>(object)), dynamic_cast<Other*>(object)) << i;
    EXPECT_EQ((UnlikelyCast<Wanted, Usual>(object)), dynamic_cast<Wanted*>(object)) << i;
    EXPECT_EQ((UnlikelyCast<Other, Usual>(object)), dynamic_cast<Other*>(object)) << i;
    EXPECT_EQ((UnlikelyCast<UsualAndWanted, Wanted>(object)), dynamic_cast<UsualAndWanted*>(object))
        << i;
  }
  // The cases the shortcuts exist for, and the derived classes they must
  // not mistake for the usual one.
  EXPECT_EQ((UnlikelyCast<Wanted, Usual>(static_cast<Base*>(&usual))), nullptr);
  EXPECT_NE((UnlikelyCast<Wanted, Usual>(static_cast<Usual*>(&both))), nullptr);
  EXPECT_NE((UnlikelyCast<Other, Usual>(static_cast<Usual*>(&fromUsual))), nullptr);
  EXPECT_EQ((LikelyCast<Wanted, MoreWanted>(static_cast<Base*>(&more))),
            static_cast<Wanted*>(&more));
}

}  // namespace
}  // namespace brn
