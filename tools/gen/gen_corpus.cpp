// The text the generated tokenizer's merges are learned on: ordinary English
// prose, so that real prompts encode to tokens of several bytes.
#include "tools/gen/gen.h"

// Holds a fixed sample of prose in the binary and hands it out through a single accessor, so the
// tokenizer builder needs no input file and sees the same bytes on each run. The text is a raw
// string literal: line breaks and blank lines between paragraphs are part of the data, and quotes
// or backslashes need no escaping. It starts right after the opening delimiter, so there is no
// leading newline, and it ends with one. Any edit, even to spacing, changes what the merges are
// learned from, and with that possibly the vocabulary size that main copies into the model shape
// and config.json.
static const char CORPUS[] = R"TEXT(The river runs through the middle of the town, wide and slow in summer and brown and fast after the spring rains. People who live here say that the river keeps the time better than any clock. In the morning the light comes over the hills and touches the water first, and the birds wake along the banks before anyone else is up.

On the east side of the river there is an old mill. It was built more than two hundred years ago, and for a long time it ground the grain that the farmers brought down from the valley. The wheel still turns when the water is high, although the stones inside have been quiet for many years. Children like to stand on the bridge and watch the wheel, counting the turns and guessing how long it would take to go around a thousand times.

The bridge itself is made of stone. It has three arches, and the middle one is the highest, so that boats can pass under it. In the evening the fishermen sit on the low wall at the end of the bridge and talk about the weather, the price of bread and the size of the fish they did not catch. They have told the same stories for so long that each of them knows the others' stories by heart, and they correct one another when a detail changes.

A ferry still crosses the river further down, where the water is too wide for a bridge. The ferry is a flat wooden boat that moves along a rope stretched from one bank to the other. The ferryman has worked there for thirty years. He says that the river is never the same two days in a row: some days it is calm and clear, and you can see the stones on the bottom; other days it is dark and heavy, and it pulls at the boat as if it wanted to carry it away to the sea.

In the autumn the trees along the water turn red and yellow, and the leaves float down the river in long lines. The air smells of smoke and apples. The market in the square is busy on Saturdays, with baskets of pears, cheese from the farms in the hills, honey, eggs, warm bread and jars of plum jam. Everyone knows everyone, and a short walk to buy a loaf of bread can take the whole morning, because there is always someone who wants to stop and talk.

Winter comes slowly. First the mornings are cold and white with frost, then the first snow falls on the roofs and the hills. In a hard winter the river freezes near the banks, and the ice makes strange sounds at night, like a long low song. The old people remember a winter when the whole river froze, from one side to the other, and the children walked across it to school. Nobody has seen that happen since, and many people doubt that it ever did.

When the snow melts, the river rises. The water climbs the steps below the bridge, one by one, and the town watches it with care. Most years it stops in time. Once in a while it does not, and the lower streets fill with water for a day or two. Then everyone helps to carry furniture upstairs, to clean the mud from the floors and to dry the books and the photographs in the sun. It is hard work, but afterwards people talk about it with a kind of pride.

The school stands on the hill above the town, and from its windows the students can see the whole valley: the fields, the road, the railway line and the river shining between the trees. The teachers often use the river in their lessons. In science the students measure how fast the water moves and how much it carries; in history they read about the boats that once took wood and wine to the cities in the north; in art they paint the bridge again and again, each year a little better.

There is a small library next to the church. It is open three days a week, and the woman who runs it has read nearly every book on its shelves. If you ask her for a story about rivers, she will give you five, and she will tell you which one to read first. She believes that a town without books is like a river without water: it may still have a name, but nothing moves in it any more.

In the summer, families walk along the path that follows the river for many miles. They stop to swim in the deep pools, to eat their lunch under the willows and to watch the light change on the water. At the end of the day they come back tired and happy, with wet hair and sunburnt arms, and they say that they will do it again next week. Usually they do.

Visitors sometimes ask what there is to do in the town. The answer is simple: not much, and that is the point. You can walk, read, fish, talk, eat well and sleep without noise. You can sit on the bridge and look at the river until you forget what you were worried about. Then you can go home, and the river will still be there, running quietly through the middle of the town, as it always has and as it always will.
)TEXT";

// The pointer refers to a constant array with static storage: it stays valid for the whole run, is
// the same on every call, and must be neither freed nor written through. No length comes with it,
// so a caller finds the end by the terminating NUL, and a NUL placed inside the text would cut the
// sample short for such a caller. The array is initialised at compile time, so a call needs no
// setup beforehand. Keeping the array static leaves this function as the only way to reach it from
// other source files, so its storage can change without touching them.
const char* gen_corpus() { return CORPUS; }
