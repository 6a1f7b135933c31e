// A library that loads but exports no plug-in entry.

extern "C" __attribute__((visibility("default"))) int SomethingElse()
{
    return 1;
}
