// A strict checker of MealMaster text against the format's published layout, written from that
// description alone (it shares no code with the program's reader or writer), so that what the
// export writes is held to what other programs' readers expect:
//
//   MMMMM----- ... Meal-Master ...      header: five M and dashes, or dashes; names Meal-Master
//                                       blank
//         Title: Apple Pie              "Title:" before column 8, one blank, at most 60 characters
//    Categories: Desserts, Fruit        "Categories:", one blank, up to five names (or none)
//      Servings: 8                      "Servings:" or "Yield:", one blank, a number 1-9999
//                                       blank
//       1 1/2 c  Flour                  amount in 1-7 (digits, blanks, '.', '/'), right-aligned;
//             -sifted                   8 blank; unit in 9-10 from the format's list; 11 blank;
//                                       text in 12-39 ('-' at 12 continues the line above);
//                                       a second column the same from column 41
//                                       blank: the end of the ingredients
//     Directions, lines of up to 80 columns.
//   MMMMM                               end line
//
// Between recipes only blank lines; lines end in LF; no tabs; UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::interchange::test {

// Every departure from the layout, as "line N: what is wrong"; empty when the text keeps it.
std::vector<std::string> mealmaster_layout_problems(std::string_view text);

}  // namespace tav::interchange::test
