// The desktop window answers this file itself with the page's first data
// (the skill list among it) so that the first frame shows them. Served as is
// elsewhere: the page then loads them through its calls.
window.__quillbayBoot = null;
