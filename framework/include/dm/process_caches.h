// What the framework looks up once per process (product name, root folder,
// platform, mailslot folder, tables by name) is looked up again after
// dm_ForgetProcessCaches: for a process that changes its environment and
// registry, as a test does for each new sandbox. Call it while no other
// thread uses the framework; mappings already handed out stay valid.
#pragma once

void dm_ForgetProcessCaches();
