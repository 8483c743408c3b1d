// The main-thread queue on the GTK main loop: work posted from the main thread itself.
#include <framework/gtk_platform.hpp>

#include "support/gtk_fixture.hpp"

#include <functional>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

TEST(GtkMainThread, WorkThatPostsAgainLetsTheLoopRun) {
    VOXTERA_REQUIRE_DISPLAY();
    fw::GtkMainThread main;
    // A job that posts itself again until the loop has done the things it must not starve
    // (or until a bound, far beyond what they need, is reached).
    constexpr int bound = 1'000'000;
    // What the callbacks record, as the number of job runs so far. -1 means "not happened yet",
    // because 0 is a valid count for a timer that fires before the first run.
    struct Seen {
        int runs = 0;
        int runs_at_timer = -1;
        int runs_at_draw = -1;
        bool stopped = false;
    } seen;
    auto starved = [&] { return seen.runs_at_timer < 0 || seen.runs_at_draw < 0; };
    // A std::function has a name the lambda can capture, which is how the job posts itself again.
    std::function<void()> job = [&] {
        // The count goes up before the test, so a loop that starves the others stops at exactly
        // 1,000,000 runs. A timer or draw that comes only then records that number and fails the
        // "less than bound" checks; one that never comes leaves -1.
        if (++seen.runs < bound && starved()) {
            main.post(job);
        } else {
            seen.stopped = true;
        }
    };

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 50, 50);
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                         auto* s = static_cast<Seen*>(p);
                         // Keeps the first draw that happens after the job has started; later
                         // draws do not overwrite it.
                         if (s->runs_at_draw < 0 && s->runs > 0) s->runs_at_draw = s->runs;
                         // FALSE lets GTK go on with its normal drawing.
                         return FALSE;
                     }),
                     &seen);
    main.post(job);
    g_timeout_add(
        1,
        +[](gpointer p) -> gboolean {
            auto* s = static_cast<Seen*>(p);
            s->runs_at_timer = s->runs;
            // Fires once, so the recorded count stays that of the first timeout.
            return G_SOURCE_REMOVE;
        },
        &seen);
    gtk_widget_show(window);

    ASSERT_TRUE(fw::testing::run_until([&] { return seen.stopped; }, 120s));
    EXPECT_GE(seen.runs_at_timer, 0);
    EXPECT_LT(seen.runs_at_timer, bound) << "the timer waited for the job to stop posting";
    EXPECT_GE(seen.runs_at_draw, 0);
    EXPECT_LT(seen.runs_at_draw, bound) << "drawing waited for the job to stop posting";
    gtk_widget_destroy(window);
}

TEST(GtkMainThread, KeepsTheOrderOfWorkPostedWhileAPassRuns) {
    VOXTERA_REQUIRE_DISPLAY();
    fw::GtkMainThread main;
    std::vector<int> order;
    main.post([&] {
        order.push_back(0);
        main.post([&] { order.push_back(2); });
    });
    // At this point the queue holds two jobs. The first adds its inner job behind the second,
    // giving 0, 1, 2, 3; running inner work at once would give 0, 2, 1, 3.
    main.post([&] {
        order.push_back(1);
        main.post([&] { order.push_back(3); });
    });
    ASSERT_TRUE(fw::testing::run_until([&] { return order.size() == 4; }, 10s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
