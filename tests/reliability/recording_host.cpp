// Recording host: loads the vardo.so beside it (vardoconfig.json there
// points the service at a simulator and switches every text recording on)
// and reads records for 12 s. ServiceFaults copies it, the library and the
// decoder library into a directory of their own and runs it as another
// user, so that the case does not depend on who may enter the checkout.
//
// Exit status: 0 when records kept coming, 10+ for what went wrong.
#include "host_support.h"

int main()
{
    return rel::run_with_recordings(rel::exe_dir() + "/vardo.so");
}
