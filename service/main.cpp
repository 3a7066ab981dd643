/*
 * Passes the command line to a stack-held service, whose exec() result becomes the exit status.
 */
#include "service/Tavelle.h"

int main(int argc, char **argv)
{
    TVL::Tavelle service(argc, argv);
    return service.exec();
}
